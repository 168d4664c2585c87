// A git failure in words: for a person, and as the reason code the sync records.
#include "core/base/text.hpp"
#include "core/git/git.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace vorn::common::git {

namespace {

// git's own explanation: the first "fatal:" or "error:" line, else its first line.
std::string git_complaint(std::string_view stderr_text) {
    // Redaction runs on the whole text before it is split, so whichever line is returned has
    // already been through it. `said` also holds the characters that `rest`, `line` and `trimmed`
    // view, so it has to outlive the loop.
    const auto said = text::redact_url_secrets_in(text::decode_lossy(stderr_text));
    std::string_view rest = said;
    std::string first;
    while (!rest.empty()) {
        const auto line = text::first_line(rest);
        // The extra 1 steps over the newline. A last line without one would overshoot, hence the
        // minimum: "fatal: x" takes min(8, 9) = 8, which empties `rest` and ends the loop.
        rest.remove_prefix(std::min(rest.size(), line.size() + 1));
        const auto trimmed = text::trim(line);
        // Returns at the first match, whichever prefix it has: "warning: a", "error: b", "fatal:
        // c" on three lines gives "error: b".
        if (trimmed.starts_with("fatal:") || trimmed.starts_with("error:")) {
            return std::string(trimmed);
        }
        // Blank lines trim to nothing and leave `first` empty, so the fallback is the first line
        // with text in it.
        if (first.empty()) {
            first = std::string(trimmed);
        }
    }
    // Empty or all-blank error output ends here too, so the caller gets a sentence rather than an
    // empty string.
    return first.empty() ? "git exited unsuccessfully" : first;
}

}  // namespace

std::string describe(const GitError& error) {
    switch (error.kind()) {
        case GitError::Kind::Unavailable:
            return "git unavailable";
        case GitError::Kind::TimedOut:
            return "git timed out";
        case GitError::Kind::Failed:
            return git_complaint(error.stderr_text());
        case GitError::Kind::Io:
            return "io error: " + error.io_error().message();
    }
    // Reached only by a value outside the enumerators. Without a default case, a compiler that
    // warns about unhandled enumerators can point out a newly added kind.
    return "git failed";
}

std::string failure_reason(const GitError& error) {
    switch (error.kind()) {
        case GitError::Kind::Unavailable:
            return "spawn-failed";
        case GitError::Kind::TimedOut:
            return "timeout";
        case GitError::Kind::Failed: {
            // Tested before the general form, so a missing repository gets one fixed code whatever
            // else git printed around it.
            if (is_remote_not_found(error.stderr_text())) {
                return "remote-404";
            }
            // Unlike describe, which picks one line, this keeps the whole message, inner line
            // breaks included; only the ends are trimmed.
            const auto said = text::redact_url_secrets_in(text::decode_lossy(error.stderr_text()));
            const auto trimmed = text::trim(said);
            return "nonzero: " + (trimmed.empty() ? "git said nothing" : std::string(trimmed));
        }
        case GitError::Kind::Io:
            return "io: " + error.io_error().message();
    }
    return "nonzero: ";
}

// A case-sensitive substring search over the raw text. Both failure_reason and remote_trouble rely
// on it, so a new needle changes the recorded reason as well as the trouble shown.
bool is_remote_not_found(std::string_view error_text) {
    static constexpr std::array<std::string_view, 4> kNotFound{
        "Repository not found", "remote: Repository", "HTTP 404", "404 Not Found"};
    return std::ranges::any_of(kNotFound, [&](std::string_view needle) {
        return error_text.find(needle) != std::string_view::npos;
    });
}

RemoteTrouble remote_trouble(const GitError& error) {
    switch (error.kind()) {
        case GitError::Kind::Unavailable:
            return RemoteTrouble::GitUnavailable;
        case GitError::Kind::TimedOut:
            return RemoteTrouble::TimedOut;
        case GitError::Kind::Io:
            return RemoteTrouble::Other;
        // The only kind that carries error output, so the only one that goes on to the text search
        // below.
        case GitError::Kind::Failed:
            break;
    }
    struct Sign {
        std::string_view said;
        RemoteTrouble trouble;
    };
    // git in the C locale, the http, ssh and git protocols, and the resolvers of
    // Linux, macOS and Windows; the first sign that stands in the text wins.
    static constexpr auto kSigns = std::to_array<Sign>({
        {"could not read Username", RemoteTrouble::LoginNeeded},
        {"could not read Password", RemoteTrouble::LoginNeeded},
        {"Authentication failed", RemoteTrouble::LoginNeeded},
        {"terminal prompts disabled", RemoteTrouble::LoginNeeded},
        {"Permission denied", RemoteTrouble::LoginNeeded},
        {"returned error: 401", RemoteTrouble::LoginNeeded},
        {"returned error: 403", RemoteTrouble::LoginNeeded},
        {"Host key verification failed", RemoteTrouble::HostKeyUnknown},
        {"server certificate verification failed", RemoteTrouble::CertificateUntrusted},
        {"SSL certificate problem", RemoteTrouble::CertificateUntrusted},
        {"certificate verify failed", RemoteTrouble::CertificateUntrusted},
        {"CERT_TRUST_IS_PARTIAL_CHAIN", RemoteTrouble::CertificateUntrusted},
        {"CERT_TRUST_IS_UNTRUSTED_ROOT", RemoteTrouble::CertificateUntrusted},
        {"Could not resolve host", RemoteTrouble::HostUnknown},
        {"Could not resolve hostname", RemoteTrouble::HostUnknown},
        {"Name or service not known", RemoteTrouble::HostUnknown},
        {"nodename nor servname", RemoteTrouble::HostUnknown},
        {"Temporary failure in name resolution", RemoteTrouble::HostUnknown},
        {"No such host is known", RemoteTrouble::HostUnknown},
        {"unable to look up", RemoteTrouble::HostUnknown},
        {"does not appear to be a git repository", RemoteTrouble::NotFound},
        {"repository not exported", RemoteTrouble::NotFound},
        {"' not found", RemoteTrouble::NotFound},
        {"returned error: 404", RemoteTrouble::NotFound},
        {"timed out", RemoteTrouble::TimedOut},
        {"Connection refused", RemoteTrouble::CannotConnect},
        {"Couldn't connect to server", RemoteTrouble::CannotConnect},
        {"unable to connect", RemoteTrouble::CannotConnect},
        {"Network is unreachable", RemoteTrouble::CannotConnect},
        {"No route to host", RemoteTrouble::CannotConnect},
    });
    const auto& said = error.stderr_text();
    // Comes before the table, so these phrases win over every sign in it. Matching needs no
    // redaction, since only an enumerator leaves this function.
    if (is_remote_not_found(said)) {
        return RemoteTrouble::NotFound;
    }
    // Table order decides, not position in the text: "unable to connect to h: Connection timed
    // out" holds two signs and gives TimedOut, because "timed out" is listed earlier. Put a new
    // sign ahead of any broader one it can appear with.
    for (const auto& sign : kSigns) {
        if (said.find(sign.said) != std::string::npos) {
            return sign.trouble;
        }
    }
    return RemoteTrouble::Other;
}

// The views point at string literals, so they stay valid for the whole run of the program.
std::string_view to_string(RemoteTrouble trouble) {
    switch (trouble) {
        case RemoteTrouble::TimedOut:
            return "timed out";
        case RemoteTrouble::NotFound:
            return "not found";
        case RemoteTrouble::LoginNeeded:
            return "login needed";
        case RemoteTrouble::HostUnknown:
            return "host unknown";
        case RemoteTrouble::HostKeyUnknown:
            return "host key unknown";
        case RemoteTrouble::CertificateUntrusted:
            return "certificate not trusted";
        case RemoteTrouble::CannotConnect:
            return "cannot connect";
        case RemoteTrouble::GitUnavailable:
            return "git unavailable";
        // Leaves the switch to share "failed" with any value outside the enumerators.
        case RemoteTrouble::Other:
            break;
    }
    return "failed";
}

}  // namespace vorn::common::git
