// Child processes on Windows: CreateProcessW with a quoted command line, an
// explicit list of inherited handles, a job object per child, and one reader
// thread per output pipe.
#include "core/os/os_text.hpp"
#include "core/os/process.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <windows.h>

namespace vorn::common::process {

namespace {

std::error_code last_error() {
    return {static_cast<int>(GetLastError()), std::system_category()};
}

std::error_code error_of(DWORD code) {
    return {static_cast<int>(code), std::system_category()};
}

class Handle {
  public:
    Handle() = default;
    explicit Handle(HANDLE handle) : handle_(handle) {}
    Handle(Handle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Handle& operator=(Handle&& other) noexcept {
        reset(std::exchange(other.handle_, nullptr));
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    void reset(HANDLE handle = nullptr) {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
        handle_ = handle;
    }

  private:
    HANDLE handle_ = nullptr;
};

bool is_file(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The program as CreateProcessW needs it: a file that exists. Only the search
// path is searched (not the current directory), and only for programs that can
// be started directly.
std::expected<std::wstring, std::error_code> find_program(const std::wstring& program) {
    const bool has_directory = program.find_first_of(L"\\/:") != std::wstring::npos;
    const auto name_start = program.find_last_of(L"\\/:");
    const bool has_extension =
        program.find(L'.', name_start == std::wstring::npos ? 0 : name_start) != std::wstring::npos;
    auto resolve = [&](const std::wstring& base) -> std::optional<std::wstring> {
        if (has_extension && is_file(base)) {
            return base;
        }
        for (const wchar_t* extension : {L".exe", L".com"}) {
            if (is_file(base + extension)) {
                return base + extension;
            }
        }
        return std::nullopt;
    };
    if (has_directory) {
        if (auto found = resolve(program)) {
            return *found;
        }
        return std::unexpected(error_of(ERROR_FILE_NOT_FOUND));
    }
    const auto path = os_text::getenv_utf16(L"PATH").value_or(L"");
    std::size_t start = 0;
    while (start <= path.size()) {
        const auto end = std::min(path.find(L';', start), path.size());
        auto dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.empty()) {
            continue;
        }
        if (dir.back() != L'\\' && dir.back() != L'/') {
            dir += L'\\';
        }
        if (auto found = resolve(dir + program)) {
            return *found;
        }
    }
    return std::unexpected(error_of(ERROR_FILE_NOT_FOUND));
}

bool same_name(std::wstring_view a, std::wstring_view b) {
    return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

std::wstring_view name_of(std::wstring_view entry) {
    // Entries such as "=C:=C:\dir" begin with the separator itself.
    return entry.substr(0, entry.find(L'=', 1));
}

// The child's environment block, or empty when it inherits ours unchanged.
std::expected<std::wstring, std::error_code> environment_block(const Command& command) {
    if (command.set_env.empty() && command.unset_env.empty()) {
        return std::wstring();
    }
    std::vector<std::wstring> removed;
    std::vector<std::wstring> added;
    for (const auto& name : command.unset_env) {
        auto wide = os_text::utf8_to_utf16(name);
        if (!wide) {
            return std::unexpected(wide.error());
        }
        removed.push_back(std::move(*wide));
    }
    for (const auto& [name, value] : command.set_env) {
        auto wide_name = os_text::utf8_to_utf16(name);
        auto wide_value = os_text::utf8_to_utf16(value);
        if (!wide_name || !wide_value) {
            return std::unexpected(wide_name ? wide_value.error() : wide_name.error());
        }
        removed.push_back(*wide_name);
        std::erase_if(added, [&](const std::wstring& entry) {
            return same_name(name_of(entry), *wide_name);
        });
        added.push_back(*wide_name + L"=" + *wide_value);
    }

    std::vector<std::wstring> entries;
    wchar_t* inherited = GetEnvironmentStringsW();
    if (inherited == nullptr) {
        return std::unexpected(last_error());
    }
    for (const wchar_t* entry = inherited; *entry != L'\0'; entry += wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        const bool dropped = std::ranges::any_of(
            removed, [&](const std::wstring& name) { return same_name(name_of(text), name); });
        if (!dropped) {
            entries.emplace_back(text);
        }
    }
    FreeEnvironmentStringsW(inherited);
    entries.insert(entries.end(), added.begin(), added.end());
    // Windows expects the block sorted by name, case-insensitively.
    std::ranges::stable_sort(entries, [](const std::wstring& a, const std::wstring& b) {
        const auto x = name_of(a);
        const auto y = name_of(b);
        return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(),
                                    static_cast<int>(y.size()), TRUE) == CSTR_LESS_THAN;
    });

    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

SECURITY_ATTRIBUTES inheritable() {
    return SECURITY_ATTRIBUTES{.nLength = sizeof(SECURITY_ATTRIBUTES),
                               .lpSecurityDescriptor = nullptr,
                               .bInheritHandle = TRUE};
}

std::expected<Handle, std::error_code> open_null(DWORD access) {
    auto attributes = inheritable();
    HANDLE handle = CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return std::unexpected(last_error());
    }
    return Handle(handle);
}

// A pipe whose `child_end` is inheritable and whose other end is not.
struct Pipe {
    Handle child_end;
    Handle our_end;
};

std::expected<Pipe, std::error_code> open_pipe(bool child_reads) {
    auto attributes = inheritable();
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &attributes, 0)) {
        return std::unexpected(last_error());
    }
    Pipe pipe = child_reads ? Pipe{Handle(read), Handle(write)} : Pipe{Handle(write), Handle(read)};
    if (!SetHandleInformation(pipe.our_end.get(), HANDLE_FLAG_INHERIT, 0)) {
        return std::unexpected(last_error());
    }
    return pipe;
}

class AttributeList {
  public:
    // Only `handles` are inherited, whatever else is inheritable at the time.
    std::error_code init(std::vector<HANDLE> handles) {
        std::ranges::sort(handles);
        handles.erase(std::unique(handles.begin(), handles.end()), handles.end());
        handles_ = std::move(handles);
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
            list_ = nullptr;
            return last_error();
        }
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return last_error();
        }
        return {};
    }
    AttributeList() = default;
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    ~AttributeList() {
        if (list_ != nullptr) {
            DeleteProcThreadAttributeList(list_);
        }
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

  private:
    std::vector<HANDLE> handles_;
    std::vector<unsigned char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::expected<PROCESS_INFORMATION, std::error_code> create_process(
    const Command& command, const std::array<HANDLE, 3>& streams, DWORD flags) {
    auto program = os_text::utf8_to_utf16(command.program);
    if (!program) {
        return std::unexpected(program.error());
    }
    auto application = find_program(*program);
    if (!application) {
        return std::unexpected(application.error());
    }
    auto command_line =
        os_text::utf8_to_utf16(build_windows_command_line(command.program, command.args));
    if (!command_line) {
        return std::unexpected(command_line.error());
    }
    auto environment = environment_block(command);
    if (!environment) {
        return std::unexpected(environment.error());
    }
    AttributeList attributes;
    if (auto error = attributes.init({streams.begin(), streams.end()})) {
        return std::unexpected(error);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = streams[0];
    startup.StartupInfo.hStdOutput = streams[1];
    startup.StartupInfo.hStdError = streams[2];
    startup.lpAttributeList = attributes.get();

    PROCESS_INFORMATION info{};
    // No console at all, as a POSIX child in a session of its own has no terminal:
    // nothing it runs can ask there, and git passes the same on to its own children.
    // It also spares a console host per child (CREATE_NO_WINDOW starts one), which
    // costs about as much as the child's own start.
    flags |= DETACHED_PROCESS | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    // A start can fail for a moment with an internal error when the system is busy
    // (wine does so under load); no process exists then, so trying again is safe.
    constexpr int kAttempts = 3;
    for (int attempt = 1;; ++attempt) {
        if (CreateProcessW(application->c_str(), command_line->data(), nullptr, nullptr, TRUE,
                           flags, environment->empty() ? nullptr : environment->data(), nullptr,
                           &startup.StartupInfo, &info)) {
            return info;
        }
        const auto error = last_error();
        if (error.value() != ERROR_INTERNAL_ERROR || attempt == kAttempts) {
            return std::unexpected(error);
        }
        Sleep(50);
    }
}

struct Reader {
    Handle pipe;
    std::string bytes;
    DWORD error = ERROR_SUCCESS;
    Handle thread;

    static DWORD WINAPI run(void* self) {
        auto& reader = *static_cast<Reader*>(self);
        std::array<char, 65536> buffer{};
        while (true) {
            DWORD count = 0;
            if (!ReadFile(reader.pipe.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                          &count, nullptr)) {
                const DWORD error = GetLastError();
                reader.error = error == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : error;
                return 0;
            }
            reader.bytes.append(buffer.data(), count);
        }
    }

    std::error_code start() {
        if (!pipe) {
            return {};
        }
        thread.reset(CreateThread(nullptr, 0, &Reader::run, this, 0, nullptr));
        return thread ? std::error_code() : last_error();
    }

    // Waits for the end of the output; `cancel` stops a read that would never end.
    std::error_code finish(bool cancel) {
        if (!thread) {
            return {};
        }
        while (WaitForSingleObject(thread.get(), cancel ? 50 : INFINITE) == WAIT_TIMEOUT) {
            CancelSynchronousIo(thread.get());
        }
        thread.reset();
        pipe.reset();
        return error == ERROR_SUCCESS ? std::error_code() : error_of(error);
    }
};

}  // namespace

// The status a terminated child ends with. A process always has an exit code on
// Windows; this one is reported as none, as a POSIX child killed by a signal is.
constexpr DWORD kTerminatedStatus = 0xC000013A;  // STATUS_CONTROL_C_EXIT

struct Child::State {
    Handle process;
    Handle job;
    DWORD id = 0;
    Handle input_pipe;
    std::string input;
    Reader out;
    Reader err;
    bool waited = false;
    std::optional<int> exit_code;
    std::atomic<bool> terminated{false};
};

std::expected<Child, std::error_code> Child::spawn(const Command& command) {
    if (auto refused = find_nul_byte(command)) {
        return std::unexpected(refused);
    }
    auto state = std::make_unique<State>();
    std::array<Handle, 3> child_ends;
    const std::array<bool, 3> piped = {command.input.has_value(), command.capture_stdout,
                                       command.capture_stderr};
    const std::array<Handle*, 3> our_ends = {&state->input_pipe, &state->out.pipe,
                                             &state->err.pipe};
    for (std::size_t stream = 0; stream < 3; ++stream) {
        if (piped[stream]) {
            auto pipe = open_pipe(stream == 0);
            if (!pipe) {
                return std::unexpected(pipe.error());
            }
            child_ends[stream] = std::move(pipe->child_end);
            *our_ends[stream] = std::move(pipe->our_end);
        } else {
            auto null = open_null(stream == 0 ? GENERIC_READ : GENERIC_WRITE);
            if (!null) {
                return std::unexpected(null.error());
            }
            child_ends[stream] = std::move(*null);
        }
    }

    // Suspended until it is in its job, so everything it starts is in there too.
    auto info = create_process(
        command, {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()}, CREATE_SUSPENDED);
    if (!info) {
        return std::unexpected(info.error());
    }
    state->process.reset(info->hProcess);
    state->id = info->dwProcessId;
    Handle main_thread(info->hThread);
    state->job.reset(CreateJobObjectW(nullptr, nullptr));
    // Closing the job's last handle ends what is in it, so a child outlives
    // neither this process nor its Child. What is meant to outlive both (a
    // credential cache) leaves the job as it starts.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (state->job) {
        SetInformationJobObject(state->job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof(limits));
        if (!AssignProcessToJobObject(state->job.get(), state->process.get())) {
            state->job.reset();  // termination then reaches the child alone
        }
    }
    ResumeThread(main_thread.get());
    for (auto& end : child_ends) {
        end.reset();
    }
    if (command.input) {
        state->input = *command.input;
    }

    Child child(state.release());
    for (auto* reader : {&child.state_->out, &child.state_->err}) {
        if (auto error = reader->start()) {
            return std::unexpected(error);  // the destructor ends the child
        }
    }
    return child;
}

Child::Child(Child&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}

Child::~Child() {
    if (state_ == nullptr) {
        return;
    }
    if (!state_->waited) {
        terminate();
        state_->input_pipe.reset();
        WaitForSingleObject(state_->process.get(), INFINITE);
        state_->out.finish(true);
        state_->err.finish(true);
    }
    delete state_;
}

void Child::feed_input() {
    auto& pipe = state_->input_pipe;
    if (!pipe) {
        return;
    }
    const auto& input = state_->input;
    std::size_t written = 0;
    while (written < input.size()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(input.size() - written, 65536));
        DWORD count = 0;
        if (!WriteFile(pipe.get(), input.data() + written, chunk, &count, nullptr)) {
            break;  // the child stopped reading
        }
        written += count;
    }
    pipe.reset();
}

std::expected<Output, std::error_code> Child::communicate() {
    if (!state_->waited) {
        feed_input();
        const auto out_error = state_->out.finish(false);
        const auto err_error = state_->err.finish(false);
        if (out_error || err_error) {
            return std::unexpected(out_error ? out_error : err_error);
        }
        if (WaitForSingleObject(state_->process.get(), INFINITE) != WAIT_OBJECT_0) {
            return std::unexpected(last_error());
        }
        DWORD code = 0;
        if (!GetExitCodeProcess(state_->process.get(), &code)) {
            return std::unexpected(last_error());
        }
        state_->waited = true;
        if (!(state_->terminated && code == kTerminatedStatus)) {
            state_->exit_code = static_cast<int>(code);
        }
    }
    return Output{
        .exit_code = state_->exit_code, .out = state_->out.bytes, .err = state_->err.bytes};
}

int Child::id() const {
    return static_cast<int>(state_->id);
}

void Child::terminate() noexcept {
    state_->terminated = true;
    if (state_->job) {
        TerminateJobObject(state_->job.get(), kTerminatedStatus);
    }
    // By id is safe: the handle we hold keeps the id from being reused.
    if (HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, state_->id)) {
        TerminateProcess(process, kTerminatedStatus);
        CloseHandle(process);
    }
}

// A console child could be sent a break, but one in a job of its own without a
// console of ours cannot: ending it is the only request there is.
void Child::interrupt() noexcept {
    terminate();
}

void end_children_on_terminating_signals() {}

std::thread start_thread_without_stop_signals(std::function<void()> body) {
    return std::thread(std::move(body));
}

std::expected<void, std::error_code> spawn_detached(const Command& command) {
    if (auto refused = find_nul_byte(command)) {
        return std::unexpected(refused);
    }
    auto input = open_null(GENERIC_READ);
    auto output = open_null(GENERIC_WRITE);
    if (!input || !output) {
        return std::unexpected(input ? output.error() : input.error());
    }
    const std::array<HANDLE, 3> streams = {input->get(), output->get(), output->get()};
    // Out of our job when that is allowed, so that ending us does not end it.
    auto info =
        create_process(command, streams, CREATE_NEW_PROCESS_GROUP | CREATE_BREAKAWAY_FROM_JOB);
    if (!info && info.error().value() == ERROR_ACCESS_DENIED) {
        info = create_process(command, streams, CREATE_NEW_PROCESS_GROUP);
    }
    if (!info) {
        return std::unexpected(info.error());
    }
    CloseHandle(info->hThread);
    CloseHandle(info->hProcess);
    return {};
}

}  // namespace vorn::common::process
