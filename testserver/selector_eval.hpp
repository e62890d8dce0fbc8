// Server-side evaluation of compiled message selectors ("selbytes"), as the simulator filters the
// messages it delivers to a consumer. The compiled form is decoded once, when the consumer is
// created; the decoded tree is then evaluated per message against a lookup of the message's
// properties and header fields. The selector text is never parsed here.
// A decoded selector is immutable: any number of threads may evaluate it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace zarnsim {

// A property or header value as a selector sees it. Integral kinds (byte, short, int, long) are
// Long; float and double are Double; absent properties are Null.
struct SelectorValue {
    enum class Type { Null, Boolean, Long, Double, String };
    Type type = Type::Null;
    bool boolean = false;
    int64_t integer = 0;
    double real = 0.0;
    std::string text;

    static SelectorValue null() { return {}; }
    static SelectorValue of(bool value);
    static SelectorValue of(int64_t value);
    static SelectorValue of(int value) { return of(static_cast<int64_t>(value)); }
    static SelectorValue of(double value);
    static SelectorValue of(std::string value);
    static SelectorValue of(const char* value) { return of(std::string(value)); }
};

// Returns the value of the named identifier in the message being filtered. `propertyId` is the
// header field's number for JMS header identifiers ("JMSPriority" 2, ...), 0 for properties.
using PropertyLookup = std::function<SelectorValue(std::string_view name, int propertyId)>;

// Three-valued result of a selector.
enum class SelectorTruth { False, True, Unknown };

struct SelectorNode;

class CompiledSelector {
public:
    CompiledSelector();
    ~CompiledSelector();
    CompiledSelector(CompiledSelector&&) noexcept;
    CompiledSelector& operator=(CompiledSelector&&) noexcept;

    // Decodes `size` bytes of compiled form into `*out`. On a malformed form returns false, leaves
    // `*out` unchanged and, when `error` is given, sets it to a short reason.
    static bool decode(const uint8_t* data, size_t size, CompiledSelector* out, std::string* error);

    // The selector's value for one message. An undecoded (default) selector is False.
    SelectorTruth evaluate(const PropertyLookup& lookup) const;

    // True only when the selector is TRUE for the message (FALSE and UNKNOWN do not match).
    bool matches(const PropertyLookup& lookup) const { return evaluate(lookup) == SelectorTruth::True; }

private:
    std::unique_ptr<SelectorNode> root_;
};

// Deepest node nesting accepted by decode.
inline constexpr int kMaxSelectorNodeDepth = 1024;

}  // namespace zarnsim
