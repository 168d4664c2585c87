#include "core/base/portable_path.hpp"

#include "core/base/text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <map>
#include <numeric>
#include <set>

namespace vorn::common::portable_path {

namespace {

// Besides these, Windows refuses every control character below U+0020.
constexpr std::string_view kRefusedCharacters = "<>:\"|?*\\";

// Windows takes each of these, in any letter case, for a device, whatever
// extension follows (and spaces before it). It reads the superscript digits as
// digits.
constexpr std::array<std::string_view, 30> kDevices{
    "CON",  "PRN",  "AUX",  "NUL",         "CONIN$",      "CONOUT$",
    "COM1", "COM2", "COM3", "COM4",        "COM5",        "COM6",
    "COM7", "COM8", "COM9", "COM\xC2\xB9", "COM\xC2\xB2", "COM\xC2\xB3",
    "LPT1", "LPT2", "LPT3", "LPT4",        "LPT5",        "LPT6",
    "LPT7", "LPT8", "LPT9", "LPT\xC2\xB9", "LPT\xC2\xB2", "LPT\xC2\xB3"};

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The device a name stands for, and where its word ends in the name.
struct Device {
    std::string_view name;
    std::size_t end;
};

std::optional<Device> device_of(std::string_view name) {
    std::string_view word = name.substr(0, name.find('.'));
    while (word.ends_with(' ')) {
        word.remove_suffix(1);
    }
    std::string upper(word);
    std::ranges::transform(upper, upper.begin(), ascii_upper);
    for (const auto device : kDevices) {
        if (upper == device) {
            return Device{device, word.size()};
        }
    }
    return std::nullopt;
}

bool is_refused_byte(char c) {
    return static_cast<unsigned char>(c) < 0x20 || kRefusedCharacters.find(c) != std::string::npos;
}

std::string hex4(unsigned value) {
    constexpr std::string_view kDigits = "0123456789ABCDEF";
    std::string out(4, '0');
    for (std::size_t i = 4; i-- > 0; value >>= 4U) {
        out[i] = kDigits[value & 0xFU];
    }
    return out;
}

std::string with_suffix(std::string_view name, std::size_t number, bool is_folder) {
    std::string suffix(1, '~');
    suffix += std::to_string(number);
    const auto dot = is_folder ? std::string_view::npos : name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) {
        return std::string(name) + suffix;
    }
    return std::string(name.substr(0, dot)) + suffix + std::string(name.substr(dot));
}

// The path's folders, outermost first, then the path itself.
std::vector<std::string_view> prefixes_of(std::string_view path) {
    std::vector<std::string_view> prefixes;
    for (auto slash = path.find('/'); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        prefixes.push_back(path.substr(0, slash));
    }
    prefixes.push_back(path);
    return prefixes;
}

std::optional<std::string> name_fault_in(std::string_view path) {
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        const auto name =
            path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (auto fault = name_fault(name)) {
            if (slash == std::string_view::npos) {
                return fault;
            }
            return "folder " + text::quoted(path.substr(0, slash)) + " " + *fault;
        }
        if (slash == std::string_view::npos) {
            return std::nullopt;
        }
        start = slash + 1;
    }
}

// A name that is no UTF-8 meets others as its lossy reading.
std::string as_text(std::string_view name) {
    return text::is_valid_utf8(name) ? std::string(name) : text::decode_lossy(name);
}

// In words, how two spellings that meet under one name key differ.
std::string_view how_they_differ(std::string_view one, std::string_view other) {
    const auto one_text = as_text(one);
    const auto other_text = as_text(other);
    // Normalization first: a sign such as the Ohm sign lower-cases to the letter it
    // stands for, and is that letter's capital only once decomposed.
    if (text::to_nfd(one_text) == text::to_nfd(other_text)) {
        return "Unicode normalization (composed or decomposed letters)";
    }
    if (text::to_lower(one_text) == text::to_lower(other_text)) {
        return "letter case";
    }
    return "letter case and Unicode normalization";
}

}  // namespace

std::optional<std::string> name_fault(std::string_view name) {
    if (!text::is_valid_utf8(name)) {
        return "is not valid UTF-8";
    }
    for (const char c : name) {
        if (static_cast<unsigned char>(c) < 0x20) {
            return "holds the control character U+" + hex4(static_cast<unsigned char>(c));
        }
        if (is_refused_byte(c)) {
            return "holds '" + std::string(1, c) + "'";
        }
    }
    if (const auto device = device_of(name)) {
        return "names the device " + std::string(device->name);
    }
    if (name.ends_with('.')) {
        return "ends in a dot";
    }
    if (name.ends_with(' ')) {
        return "ends in a space";
    }
    return std::nullopt;
}

// Decomposed rather than composed: the key is only compared, never shown, and
// decomposing needs no composition tables. Lower-casing before decomposing is no
// loss: the Unicode tables are generated only while the two give one result in
// either order.
std::string name_key(std::string_view name) {
    return text::to_nfd(text::to_lower(as_text(name)));
}

std::string mended_name(std::string_view name) {
    std::string mended(name);
    if (!text::is_valid_utf8(name)) {
        // Whatever U+FFFD the name held already goes the same way.
        constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
        const auto decoded = text::decode_lossy(name);
        mended.clear();
        for (std::size_t at = 0; at < decoded.size();) {
            if (decoded.compare(at, kReplacement.size(), kReplacement) == 0) {
                mended += '_';
                at += kReplacement.size();
            } else {
                mended += decoded[at++];
            }
        }
    }
    std::ranges::replace_if(mended, is_refused_byte, '_');
    if (const auto device = device_of(mended)) {
        mended.insert(device->end, 1, '_');
    }
    if (mended.ends_with('.') || mended.ends_with(' ')) {
        mended.back() = '_';
    }
    return mended;
}

std::vector<std::string> portable_names(std::span<const Entry> entries) {
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::sort(
        order, [&](std::size_t a, std::size_t b) { return entries[a].name < entries[b].name; });
    std::vector<std::string> names(entries.size());
    std::set<std::string, std::less<>> taken;
    std::vector<std::size_t> to_rename;
    // Sound names first: a mended name never takes the place of one that was fine.
    for (const auto index : order) {
        const auto& name = entries[index].name;
        if (!name_fault(name) && taken.insert(name_key(name)).second) {
            names[index] = name;
        } else {
            to_rename.push_back(index);
        }
    }
    for (const auto index : to_rename) {
        const auto mended = mended_name(entries[index].name);
        std::string candidate = mended;
        for (std::size_t number = 2; taken.contains(name_key(candidate)); ++number) {
            candidate = with_suffix(mended, number, entries[index].is_folder);
        }
        taken.insert(name_key(candidate));
        names[index] = std::move(candidate);
    }
    return names;
}

std::vector<PathFault> commit_faults(std::span<const std::string> kept,
                                     std::span<const std::string> adding) {
    // Every path and folder of the tree to be, by name key, in each spelling.
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> spellings;
    for (const auto paths : {kept, adding}) {
        for (const auto& path : paths) {
            for (const auto prefix : prefixes_of(path)) {
                spellings[name_key(prefix)].emplace(prefix);
            }
        }
    }
    std::vector<PathFault> faults;
    std::set<std::string_view> seen;
    for (const auto& path : adding) {
        if (!seen.insert(path).second) {
            continue;
        }
        if (auto fault = name_fault_in(path)) {
            faults.push_back({path, std::move(*fault)});
            continue;
        }
        for (const auto prefix : prefixes_of(path)) {
            const auto& same_key = spellings[name_key(prefix)];
            const auto other =
                std::ranges::find_if(same_key, [&](const std::string& s) { return s != prefix; });
            if (other == same_key.end()) {
                continue;
            }
            std::string reason = "differs only in " + std::string(how_they_differ(prefix, *other)) +
                                 " from " + text::quoted(*other);
            if (prefix.size() != path.size()) {
                reason = "folder " + text::quoted(prefix) + " " + reason;
            }
            faults.push_back({path, std::move(reason)});
            break;
        }
    }
    return faults;
}

}  // namespace vorn::common::portable_path
