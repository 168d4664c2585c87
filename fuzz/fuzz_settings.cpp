// The settings document: whatever the file holds, loading the record and saving it
// back writes a document that parses again, keeps every member but "sync" in its
// place with its value, and comes out byte for byte the same from a second round.
#include "core/base/text.hpp"
#include "core/home/settings_text.hpp"
#include "fuzz/fuzz_support.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace {

using vorn::fuzz::require;
using Json = nlohmann::ordered_json;
namespace settings_text = vorn::common::vornery::settings_text;

// Feeds arbitrary bytes through decode and encode and aborts through require at the first property
// that does not hold. usable_document decides which of two outcomes to expect: input it accepts
// must keep its other members, while input it refuses must come back as a document with the sync
// member alone. The saved text is then decoded and encoded once more. This array gives the order
// the saved fields must have, so a field added to the record, removed from it or moved has to
// change here too.
constexpr std::array<std::string_view, 10> kRecordKeys{"state",
                                                       "remote_url",
                                                       "last_prompted_ts",
                                                       "remind_after_ts",
                                                       "acked_ts",
                                                       "consecutive_failures",
                                                       "recovered_aborts",
                                                       "last_failure_ts",
                                                       "last_failure_reason",
                                                       "next_retry_after_ts"};

// Containers nested within one another, the outermost counted.
int nesting(const Json& value) {
    if (!value.is_structured()) {
        return 0;
    }
    // A scalar counts 0 and an empty container 1, so {"a":[1]} gives 0 for the number, 1 for the
    // array and 2 for the object.
    int deepest = 0;
    for (const auto& item : value) {
        const int depth = nesting(item);
        deepest = depth > deepest ? depth : deepest;
    }
    return deepest + 1;
}

// The document a save may keep: a JSON object not nested too deep.
std::optional<Json> usable_document(std::string_view bytes) {
    if (!vorn::common::text::is_valid_utf8(bytes)) {
        return std::nullopt;
    }
    // With exceptions turned off, text that does not parse yields a discarded value, which the
    // next test turns into nullopt. A throw here would end the run as a crash.
    Json document = Json::parse(bytes, nullptr, false);
    if (document.is_discarded() || !document.is_object() ||
        nesting(document) > settings_text::kMaxDepth) {
        return std::nullopt;
    }
    return document;
}

// The ordered JSON type keeps members in document order, so the index counted here is the member's
// place in the text.
std::optional<std::size_t> position_of(const Json& document, std::string_view key) {
    std::size_t index = 0;
    for (const auto& item : document.items()) {
        if (item.key() == key) {
            return index;
        }
        ++index;
    }
    return std::nullopt;
}

// Takes its own copy, so the caller's document keeps its sync member. Equality of two ordered
// documents compares the order of members as well as their values.
Json without_sync(Json document) {
    document.erase("sync");
    return document;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = vorn::fuzz::as_text(data, size);

    const auto record = settings_text::decode(input);
    const auto saved = settings_text::encode(input, record);
    require(saved.has_value(), "a loaded record can always be saved");

    const auto written = usable_document(*saved);
    require(written.has_value(), "the saved text parses as an object");
    require(settings_text::decode(*saved) == record, "the saved record loads back unchanged");

    const auto sync = written->find("sync");
    // The size is settled before the loop below, which keeps the index into kRecordKeys in range.
    require(sync != written->end() && sync->is_object() && sync->size() == kRecordKeys.size(),
            "the saved sync member holds the ten fields");
    std::size_t index = 0;
    for (const auto& item : sync->items()) {
        require(item.key() == kRecordKeys[index++], "the fields are in declared order");
    }

    if (const auto original = usable_document(input)) {
        require(without_sync(*original) == without_sync(*written),
                "every other member keeps its place and value");
        // A document without a sync member gets it at the end: for {"a":1,"b":2} the expected
        // place is 2, the original's size.
        const auto expected_place = position_of(*original, "sync").value_or(original->size());
        require(position_of(*written, "sync") == expected_place, "sync keeps its place");
    } else {
        require(written->size() == 1, "an unusable document is replaced by sync alone");
    }

    const auto again = settings_text::encode(*saved, settings_text::decode(*saved));
    require(again.has_value() && *again == *saved, "a second round writes the same bytes");
    return 0;
}
