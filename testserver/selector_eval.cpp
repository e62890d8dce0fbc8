// Decoder and evaluator of compiled message selectors for the simulator. Decoding checks every
// length, count and code against the bytes that remain and bounds the nesting depth, so a hostile
// form is refused instead of crashing; evaluation follows three-valued selector logic.
#include "selector_eval.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "bufutil.hpp"
#include "protocol.hpp"

namespace zarnsim {

// Operator and value codes of the compiled form.
namespace code {
// Each node starts with one of these three tag bytes. kAbsent stands for a missing operand and is
// accepted only where node() is called with allowAbsent.
constexpr uint8_t kAbsent = 0;
constexpr uint8_t kValue = 1;
constexpr uint8_t kOperation = 2;

// Value kinds, read right after a kValue tag. value() refuses any other byte with "unknown value
// kind".
constexpr uint8_t kIdentifier = 1;
constexpr uint8_t kString = 2;
constexpr uint8_t kInteger = 3;
constexpr uint8_t kFloat = 4;
constexpr uint8_t kList = 23;
constexpr uint8_t kNull = 30;
constexpr uint8_t kTrue = 31;
constexpr uint8_t kFalse = 32;

// Operator codes, read right after a kOperation tag. The ordered comparisons 10 to 13 and the
// arithmetic codes 14 to 17 are contiguous, and isComparison and isArithmetic rely on that with
// range tests.
constexpr uint8_t kEqual = 6;
constexpr uint8_t kNotEqual = 7;
constexpr uint8_t kLess = 10;
constexpr uint8_t kLessEqual = 11;
constexpr uint8_t kGreater = 12;
constexpr uint8_t kGreaterEqual = 13;
constexpr uint8_t kPlus = 14;
constexpr uint8_t kMinus = 15;
constexpr uint8_t kMultiply = 16;
constexpr uint8_t kDivide = 17;
constexpr uint8_t kAnd = 40;
constexpr uint8_t kOr = 41;
constexpr uint8_t kNot = 42;
constexpr uint8_t kIs = 43;
constexpr uint8_t kIn = 44;
constexpr uint8_t kLike = 46;

// Bit masks. kFlagNot in an operation's flags byte sets SelectorNode::negated. kStringFlagEscape
// in a string's flags byte says that a 16-bit escape index follows the text.
constexpr uint8_t kFlagNot = 1;
constexpr uint8_t kStringFlagEscape = 4;
}  // namespace code

// Each factory sets the type and only the member that goes with it; the others keep their
// defaults. Evaluation must therefore read the member that the type selects.
SelectorValue SelectorValue::of(bool value) {
    SelectorValue v;
    v.type = Type::Boolean;
    v.boolean = value;
    return v;
}

SelectorValue SelectorValue::of(int64_t value) {
    SelectorValue v;
    v.type = Type::Long;
    v.integer = value;
    return v;
}

SelectorValue SelectorValue::of(double value) {
    SelectorValue v;
    v.type = Type::Double;
    v.real = value;
    return v;
}

SelectorValue SelectorValue::of(std::string value) {
    SelectorValue v;
    v.type = Type::String;
    v.text = std::move(value);
    return v;
}

// One decoded node; its kind says which members count. An Operation owns its operands through left
// and right, and right stays null for a unary NOT, plus or minus. An Identifier uses name and
// propertyId, a Literal uses literal (and escapeIndex for a LIKE pattern), and a List uses list.
struct SelectorNode {
    enum class Kind { Operation, Identifier, Literal, List };
    Kind kind = Kind::Literal;
    uint8_t op = 0;
    bool negated = false;
    std::unique_ptr<SelectorNode> left;
    std::unique_ptr<SelectorNode> right;
    SelectorValue literal;       // Literal: Null, Boolean, Long, Double or String
    std::string name;            // Identifier
    int propertyId = 0;          // Identifier
    // Byte offset of the escape character in literal.text, or -1 when the pattern has none; decode
    // guarantees that it lies inside the text.
    int escapeIndex = -1;        // String literal used as a LIKE pattern
    std::vector<std::string> list;  // List (the strings of an IN)
};

namespace {

// Bounds-checked cursor over the compiled bytes. Every read compares against remaining() first, so
// pos_ never passes size_ and a failed read leaves pos_ where it was.
class Reader {
public:
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t remaining() const { return size_ - pos_; }

    bool byte(uint8_t* out) {
        if (remaining() < 1) return false;
        *out = data_[pos_++];
        return true;
    }

    bool u16(uint16_t* out) {
        if (remaining() < 2) return false;
        *out = qen::readBE16(data_ + pos_);
        pos_ += 2;
        return true;
    }

    bool u64(uint64_t* out) {
        if (remaining() < 8) return false;
        *out = qen::readBE64(data_ + pos_);
        pos_ += 8;
        return true;
    }

    // Variable-length signed 64-bit integer, as the codec reads it.
    bool varLong(int64_t* out) {
        // The codec's decoder gets the end of the buffer as its limit and moves cursor past what
        // it read. pos_ is updated only after the decode succeeds.
        const zarn_ubyte* cursor = data_ + pos_;
        zarn_long v = 0;
        if (qen::_zarn_DecodeVarLong(&cursor, data_ + size_, &v) != ZARN_OK) return false;
        pos_ = static_cast<size_t>(cursor - data_);
        *out = v;
        return true;
    }

    // Var-long length (the bytes plus a terminating zero), the bytes, the zero.
    bool string(std::string* out) {
        int64_t length = 0;
        if (!varLong(&length)) return false;
        // The length counts the terminating zero, so 1 is the empty string and 0 or a negative
        // length is refused. The upper bound keeps the read inside the buffer before the zero is
        // checked.
        if (length < 1 || static_cast<uint64_t>(length) > remaining()) return false;
        const size_t n = static_cast<size_t>(length);
        // The last byte must be the zero, and the stored string leaves it out: a length of 4 gives
        // three characters.
        if (data_[pos_ + n - 1] != 0) return false;
        out->assign(reinterpret_cast<const char*>(data_ + pos_), n - 1);
        pos_ += n;
        return true;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

using NodePtr = std::unique_ptr<SelectorNode>;

// Recursive-descent decoder over a Reader. error_ keeps the first reason a call fails with, and
// node() is the only public entry.
class Decoder {
public:
    Decoder(const uint8_t* data, size_t size) : in_(data, size) {}

    bool node(int depth, NodePtr* out, bool allowAbsent) {
        // Checked before anything is read, so a chain of operations deeper than
        // kMaxSelectorNodeDepth stops the recursion instead of exhausting the stack. The root is
        // at depth 0.
        if (depth > kMaxSelectorNodeDepth) return fail("selector nested too deeply");
        uint8_t tag = 0;
        if (!in_.byte(&tag)) return fail("truncated node");
        // An absent operand leaves *out null, and callers that pass allowAbsent must handle that.
        if (tag == code::kAbsent) {
            if (!allowAbsent) return fail("missing operand");
            out->reset();
            return true;
        }
        if (tag == code::kValue) return value(out);
        if (tag == code::kOperation) return operation(depth, out);
        return fail("unknown node tag");
    }

    bool atEnd() const { return in_.remaining() == 0; }
    const std::string& error() const { return error_; }

private:
    // Only the first reason is kept. The innermost failure sets it, and its callers then return
    // false through here without overwriting it.
    bool fail(const char* reason) {
        if (error_.empty()) error_ = reason;
        return false;
    }

    bool value(NodePtr* out) {
        uint8_t kind = 0;
        if (!in_.byte(&kind)) return fail("truncated value");
        auto n = std::make_unique<SelectorNode>();
        switch (kind) {
            case code::kIdentifier: {
                // propertyId is a single byte, so an identifier carries a header number from 0 to
                // 255 only.
                uint8_t flags = 0, operandType = 0, propertyId = 0;
                if (!in_.byte(&flags) || !in_.byte(&operandType) || !in_.byte(&propertyId) || !in_.string(&n->name))
                    return fail("truncated identifier");
                n->kind = SelectorNode::Kind::Identifier;
                n->propertyId = propertyId;
                break;
            }
            case code::kString: {
                uint8_t flags = 0;
                std::string text;
                if (!in_.byte(&flags) || !in_.string(&text)) return fail("truncated string");
                if (flags & code::kStringFlagEscape) {
                    uint16_t index = 0;
                    if (!in_.u16(&index)) return fail("truncated escape index");
                    // The 16 bits are read as signed, so a raw 65535 becomes -1 and is refused.
                    // Any accepted index points at a byte of the pattern text, which lets like()
                    // index the pattern without a check.
                    const int16_t signedIndex = static_cast<int16_t>(index);
                    if (signedIndex < 0 || static_cast<size_t>(signedIndex) >= text.size())
                        return fail("escape index outside the pattern");
                    n->escapeIndex = signedIndex;
                }
                n->literal = SelectorValue::of(std::move(text));
                break;
            }
            case code::kInteger: {
                uint64_t v = 0;
                if (!in_.u64(&v)) return fail("truncated integer");
                // The eight bytes are a two's-complement value, and the cast keeps the bit
                // pattern.
                n->literal = SelectorValue::of(static_cast<int64_t>(v));
                break;
            }
            case code::kFloat: {
                uint64_t bits = 0;
                if (!in_.u64(&bits)) return fail("truncated double");
                double d = 0.0;
                // The 64 bits are copied as the double's representation, so NaN and infinities
                // come through unchanged.
                std::memcpy(&d, &bits, sizeof d);
                n->literal = SelectorValue::of(d);
                break;
            }
            case code::kNull: n->literal = SelectorValue::null(); break;
            case code::kTrue: n->literal = SelectorValue::of(true); break;
            case code::kFalse: n->literal = SelectorValue::of(false); break;
            case code::kList: {
                int64_t count = 0;
                if (!in_.varLong(&count)) return fail("truncated list");
                // Every string takes at least two bytes: never trust the count beyond that.
                if (count < 0 || static_cast<uint64_t>(count) > in_.remaining() / 2) return fail("bad list count");
                n->kind = SelectorNode::Kind::List;
                // The list is resized only after the count has been bounded, so a huge declared
                // count cannot allocate memory before its strings are read.
                n->list.resize(static_cast<size_t>(count));
                for (std::string& item : n->list)
                    if (!in_.string(&item)) return fail("truncated list string");
                break;
            }
            default: return fail("unknown value kind");
        }
        *out = std::move(n);
        return true;
    }

    // Equal and not-equal have their own codes, separate from the ordered range 10 to 13; both
    // groups end up in compareValues at evaluation.
    static bool isComparison(uint8_t op) {
        return op == code::kEqual || op == code::kNotEqual || (op >= code::kLess && op <= code::kGreaterEqual);
    }
    static bool isArithmetic(uint8_t op) { return op >= code::kPlus && op <= code::kDivide; }

    bool operation(int depth, NodePtr* out) {
        uint8_t op = 0, flags = 0;
        if (!in_.byte(&op) || !in_.byte(&flags)) return fail("truncated operation");
        auto n = std::make_unique<SelectorNode>();
        n->kind = SelectorNode::Kind::Operation;
        n->op = op;
        n->negated = (flags & code::kFlagNot) != 0;
        // Only NOT and unary plus or minus may lack a right operand. For every other operator,
        // node() is called with allowAbsent false.
        const bool unary = op == code::kNot || op == code::kPlus || op == code::kMinus;
        if (!isComparison(op) && !isArithmetic(op) && op != code::kAnd && op != code::kOr && op != code::kNot &&
            op != code::kIs && op != code::kIn && op != code::kLike)
            return fail("unknown operator");
        // Operands are decoded left first, then right, each one level deeper; an absent right
        // operand is accepted only for the unary codes.
        if (!node(depth + 1, &n->left, false) || !node(depth + 1, &n->right, unary)) return false;
        // A List node is valid only as the right operand of IN. The checks below refuse it
        // anywhere else, so evaluation never meets a List outside IN.
        const bool leftList = n->left->kind == SelectorNode::Kind::List;
        const bool rightList = n->right && n->right->kind == SelectorNode::Kind::List;
        if (leftList) return fail("list outside IN");
        // NOT with a right operand is refused, so NOT always has a left operand only. Plus and
        // minus may keep both operands and then act as binary.
        if (op == code::kNot && n->right) return fail("NOT with two operands");
        if (op == code::kIn && !rightList) return fail("IN without a list");
        if (op != code::kIn && rightList) return fail("list outside IN");
        // LIKE is not unary, so its right operand was required above and is non-null here. The
        // pattern must be a string literal, which lets evaluation read literal.text and
        // escapeIndex directly.
        if (op == code::kLike && (n->right->kind != SelectorNode::Kind::Literal ||
                                  n->right->literal.type != SelectorValue::Type::String))
            return fail("LIKE without a pattern");
        *out = std::move(n);
        return true;
    }

    Reader in_;
    std::string error_;
};

// ---- evaluation ------------------------------------------------------------------------------

SelectorTruth negate(SelectorTruth t) {
    // Unknown stays Unknown, since NOT of an unknown value is unknown in three-valued logic.
    if (t == SelectorTruth::True) return SelectorTruth::False;
    if (t == SelectorTruth::False) return SelectorTruth::True;
    return SelectorTruth::Unknown;
}

// Only a Boolean has a truth value. A number, a string or Null evaluates as Unknown, so a bare
// identifier that holds 1 is neither true nor false.
SelectorTruth truthOf(const SelectorValue& v) {
    if (v.type != SelectorValue::Type::Boolean) return SelectorTruth::Unknown;
    return v.boolean ? SelectorTruth::True : SelectorTruth::False;
}

// Unknown travels between nodes as Null, so evaluateNode can return one value type for both truth
// values and data.
SelectorValue fromTruth(SelectorTruth t) {
    if (t == SelectorTruth::Unknown) return SelectorValue::null();
    return SelectorValue::of(t == SelectorTruth::True);
}

SelectorTruth fromBool(bool b) { return b ? SelectorTruth::True : SelectorTruth::False; }

bool isNumber(const SelectorValue& v) {
    return v.type == SelectorValue::Type::Long || v.type == SelectorValue::Type::Double;
}

// A Long is widened to double, which can round integers beyond 2^53. Mixed comparisons of very
// large values therefore compare the rounded numbers.
double asDouble(const SelectorValue& v) {
    return v.type == SelectorValue::Type::Long ? static_cast<double>(v.integer) : v.real;
}

// -1, 0, 1 for numbers; 2 when unordered (NaN).
int compareNumbers(const SelectorValue& a, const SelectorValue& b) {
    // Two Longs are compared exactly as integers; any mix with a Double goes through asDouble.
    if (a.type == SelectorValue::Type::Long && b.type == SelectorValue::Type::Long)
        return a.integer < b.integer ? -1 : (a.integer > b.integer ? 1 : 0);
    const double x = asDouble(a);
    const double y = asDouble(b);
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    // Reached only when one side is NaN, since every other pair of doubles is less, greater or
    // equal.
    return 2;
}

SelectorTruth compareValues(uint8_t op, const SelectorValue& a, const SelectorValue& b) {
    using Type = SelectorValue::Type;
    // Null on either side makes any comparison Unknown, before any type check is made.
    if (a.type == Type::Null || b.type == Type::Null) return SelectorTruth::Unknown;
    const bool equality = op == code::kEqual || op == code::kNotEqual;
    SelectorTruth eq = SelectorTruth::Unknown;
    if (isNumber(a) && isNumber(b)) {
        const int c = compareNumbers(a, b);
        if (c == 2) return SelectorTruth::False;  // NaN compares false with everything
        switch (op) {
            case code::kEqual: return fromBool(c == 0);
            case code::kNotEqual: return fromBool(c != 0);
            case code::kLess: return fromBool(c < 0);
            case code::kLessEqual: return fromBool(c <= 0);
            case code::kGreater: return fromBool(c > 0);
            default: return fromBool(c >= 0);
        }
    }
    if (!equality) return SelectorTruth::Unknown;  // strings and booleans have no order
    // Equality needs both sides of the same kind, so "a" = 1 and TRUE = 1 are Unknown, not False.
    if (a.type == Type::String && b.type == Type::String) {
        eq = fromBool(a.text == b.text);
    } else if (a.type == Type::Boolean && b.type == Type::Boolean) {
        eq = fromBool(a.boolean == b.boolean);
    } else {
        return SelectorTruth::Unknown;
    }
    // Not-equal is the negation of equality, so it stays Unknown in exactly the cases where
    // equality would.
    return op == code::kEqual ? eq : negate(eq);
}

// Returns Null for a non-numeric operand. b is null for unary plus and minus.
SelectorValue arithmetic(uint8_t op, const SelectorValue& a, const SelectorValue* b) {
    if (!isNumber(a)) return SelectorValue::null();
    if (b == nullptr) {
        if (op == code::kPlus) return a;
        // Negation goes through uint64_t and wraps instead of overflowing, so the smallest int64_t
        // negates to itself.
        if (a.type == SelectorValue::Type::Long)
            return SelectorValue::of(static_cast<int64_t>(0 - static_cast<uint64_t>(a.integer)));
        return SelectorValue::of(-a.real);
    }
    if (!isNumber(*b)) return SelectorValue::null();
    // Two Longs stay integral and wrap on overflow through unsigned arithmetic, so INT64_MAX + 1
    // gives INT64_MIN. Any mix with a Double is computed in double.
    if (a.type == SelectorValue::Type::Long && b->type == SelectorValue::Type::Long) {
        const uint64_t x = static_cast<uint64_t>(a.integer);
        const uint64_t y = static_cast<uint64_t>(b->integer);
        switch (op) {
            case code::kPlus: return SelectorValue::of(static_cast<int64_t>(x + y));
            case code::kMinus: return SelectorValue::of(static_cast<int64_t>(x - y));
            case code::kMultiply: return SelectorValue::of(static_cast<int64_t>(x * y));
            default:
                // Division by zero gives Null, which is Unknown. Dividing by -1 is done as a
                // negation, so the smallest value divided by -1 wraps instead of overflowing.
                // Other cases truncate toward zero, so 7 / -2 is -3.
                if (b->integer == 0) return SelectorValue::null();
                if (b->integer == -1) return SelectorValue::of(static_cast<int64_t>(0 - x));
                return SelectorValue::of(a.integer / b->integer);
        }
    }
    const double x = asDouble(a);
    const double y = asDouble(*b);
    switch (op) {
        case code::kPlus: return SelectorValue::of(x + y);
        case code::kMinus: return SelectorValue::of(x - y);
        case code::kMultiply: return SelectorValue::of(x * y);
        // Double division by zero follows IEEE: 1.0 / 0 is infinity and 0.0 / 0 is NaN, not Null.
        default: return SelectorValue::of(x / y);
    }
}

// One UTF-8 character per unit; a byte that does not start a valid sequence is a unit of its own.
std::vector<std::string_view> characters(std::string_view text) {
    // Reserving the byte count is enough, since every unit takes at least one byte.
    std::vector<std::string_view> units;
    units.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t width = 1;
        // The lead byte gives the sequence width. Bytes outside these ranges (ASCII, continuation
        // bytes and invalid leads) count as one unit each.
        if (lead >= 0xC2 && lead <= 0xDF) width = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) width = 3;
        else if (lead >= 0xF0 && lead <= 0xF4) width = 4;
        // A sequence cut off by the end of the text, or one whose following bytes are not
        // continuations, falls back to a single byte, so the loop always advances.
        if (i + width > text.size()) width = 1;
        for (size_t k = 1; k < width; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) width = 1;
        units.push_back(text.substr(i, width));
        i += width;
    }
    return units;
}

// LIKE: '%' any run of characters, '_' one character, the escape character makes the next one
// literal (a trailing escape stands for itself). Iterative, with one backtrack point per '%'.
bool like(std::string_view value, std::string_view pattern, int escapeIndex) {
    // The pattern is first turned into elements: a Literal unit to compare, One for '_' or Any for
    // '%'. An escaped unit becomes a Literal whatever it is.
    enum class Kind { Literal, One, Any };
    struct Element {
        Kind kind;
        std::string_view text;
    };
    const std::vector<std::string_view> raw = characters(pattern);
    const bool hasEscape = escapeIndex >= 0;
    // The escape is one byte of the pattern, so it can only match a single-byte unit; the test
    // below also requires c.size() == 1.
    const char escape = hasEscape ? pattern[static_cast<size_t>(escapeIndex)] : '\0';
    std::vector<Element> elements;
    elements.reserve(raw.size());
    for (size_t k = 0; k < raw.size(); ++k) {
        const std::string_view c = raw[k];
        // An escape followed by another unit makes that unit literal, even if it is '%', '_' or
        // the escape itself. An escape in last place falls through to the other branches.
        if (hasEscape && c.size() == 1 && c[0] == escape && k + 1 < raw.size()) {
            elements.push_back({Kind::Literal, raw[++k]});
        } else if (c == "%") {
            elements.push_back({Kind::Any, c});
        } else if (c == "_") {
            elements.push_back({Kind::One, c});
        } else {
            elements.push_back({Kind::Literal, c});
        }
    }
    // Both sides are split into units, so '_' matches one UTF-8 character rather than one byte.
    const std::vector<std::string_view> text = characters(value);
    size_t t = 0, p = 0;
    // starP is the last '%' seen and starT the text position up to which it absorbs. npos means no
    // '%' has been seen yet, so a mismatch fails at once.
    size_t starP = std::string_view::npos, starT = 0;
    // Example: pattern "a%c" against "abbc". 'a' matches, then '%' records starP 1 and starT 1.
    // 'b' fails against 'c' twice, and each time the '%' takes one more unit. Then 'c' matches at
    // t 3, and the loop ends with p 3, which is a match.
    while (t < text.size()) {
        if (p < elements.size() && elements[p].kind != Kind::Any &&
            (elements[p].kind == Kind::One || elements[p].text == text[t])) {
            ++t;
            ++p;
        } else if (p < elements.size() && elements[p].kind == Kind::Any) {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            // Backtrack: the last '%' takes one more unit, and matching resumes just after it.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < elements.size() && elements[p].kind == Kind::Any) ++p;
    // Trailing '%' elements match an empty remainder, so "ab%" matches "ab"; any other unmatched
    // element means no match.
    return p == elements.size();
}

SelectorValue evaluateNode(const SelectorNode& n, const PropertyLookup& lookup);

// Reduces any value to a truth value; a result that is not a Boolean counts as Unknown.
SelectorTruth evaluateTruth(const SelectorNode& n, const PropertyLookup& lookup) {
    return truthOf(evaluateNode(n, lookup));
}

SelectorValue evaluateOperation(const SelectorNode& n, const PropertyLookup& lookup) {
    switch (n.op) {
        // A FALSE left side decides at once, and the right side is not evaluated. Otherwise FALSE
        // on either side wins, and TRUE needs both sides TRUE, so TRUE AND UNKNOWN is Unknown.
        case code::kAnd: {
            const SelectorTruth l = evaluateTruth(*n.left, lookup);
            if (l == SelectorTruth::False) return SelectorValue::of(false);
            const SelectorTruth r = evaluateTruth(*n.right, lookup);
            if (r == SelectorTruth::False) return SelectorValue::of(false);
            return fromTruth(l == SelectorTruth::True && r == SelectorTruth::True ? SelectorTruth::True
                                                                                   : SelectorTruth::Unknown);
        }
        // The mirror of AND: a TRUE side decides, FALSE needs both sides FALSE, and FALSE OR
        // UNKNOWN is Unknown.
        case code::kOr: {
            const SelectorTruth l = evaluateTruth(*n.left, lookup);
            if (l == SelectorTruth::True) return SelectorValue::of(true);
            const SelectorTruth r = evaluateTruth(*n.right, lookup);
            if (r == SelectorTruth::True) return SelectorValue::of(true);
            return fromTruth(l == SelectorTruth::False && r == SelectorTruth::False ? SelectorTruth::False
                                                                                     : SelectorTruth::Unknown);
        }
        case code::kNot: return fromTruth(negate(evaluateTruth(*n.left, lookup)));
        // IS yields TRUE or FALSE, never Unknown, and negated turns IS NULL into IS NOT NULL. The
        // right operand is not evaluated.
        case code::kIs: {
            const bool isNull = evaluateNode(*n.left, lookup).type == SelectorValue::Type::Null;
            return SelectorValue::of(isNull != n.negated);
        }
        // A left side that is not a string gives Null. Otherwise the flag inverts membership, so
        // 'x' NOT IN ('a') is TRUE.
        case code::kIn: {
            const SelectorValue v = evaluateNode(*n.left, lookup);
            if (v.type != SelectorValue::Type::String) return SelectorValue::null();
            bool found = false;
            for (const std::string& item : n.right->list) found = found || item == v.text;
            return SelectorValue::of(found != n.negated);
        }
        // A value that is not a string is Unknown. The pattern and its escape come from the
        // literal that decode checked.
        case code::kLike: {
            const SelectorValue v = evaluateNode(*n.left, lookup);
            if (v.type != SelectorValue::Type::String) return SelectorValue::null();
            return SelectorValue::of(like(v.text, n.right->literal.text, n.right->escapeIndex) != n.negated);
        }
        case code::kPlus:
        case code::kMinus:
        case code::kMultiply:
        case code::kDivide: {
            const SelectorValue a = evaluateNode(*n.left, lookup);
            // A missing right operand means unary plus or minus. Multiply and divide always have a
            // right operand, because decode requires it.
            if (!n.right) return arithmetic(n.op, a, nullptr);
            const SelectorValue b = evaluateNode(*n.right, lookup);
            return arithmetic(n.op, a, &b);
        }
        // Only comparison codes reach here, because decode refuses every operator outside the
        // handled set.
        default: {
            const SelectorValue a = evaluateNode(*n.left, lookup);
            const SelectorValue b = evaluateNode(*n.right, lookup);
            return fromTruth(compareValues(n.op, a, b));
        }
    }
}

SelectorValue evaluateNode(const SelectorNode& n, const PropertyLookup& lookup) {
    switch (n.kind) {
        // Without a lookup every identifier is Null, which makes most tests Unknown.
        case SelectorNode::Kind::Identifier: return lookup ? lookup(n.name, n.propertyId) : SelectorValue::null();
        case SelectorNode::Kind::Literal: return n.literal;
        // A List has no value of its own; IN reads its strings directly.
        case SelectorNode::Kind::List: return SelectorValue::null();
        case SelectorNode::Kind::Operation: return evaluateOperation(n, lookup);
    }
    return SelectorValue::null();
}

}  // namespace

// Defined here, where SelectorNode is a complete type, because the unique_ptr member needs the
// full type to destroy it.
CompiledSelector::CompiledSelector() = default;
CompiledSelector::~CompiledSelector() = default;
CompiledSelector::CompiledSelector(CompiledSelector&&) noexcept = default;
CompiledSelector& CompiledSelector::operator=(CompiledSelector&&) noexcept = default;

bool CompiledSelector::decode(const uint8_t* data, size_t size, CompiledSelector* out, std::string* error) {
    // Sets the reason when error is given and returns false; *out is left untouched.
    auto refuse = [error](const std::string& reason) {
        if (error != nullptr) *error = reason;
        return false;
    };
    if (out == nullptr || (data == nullptr && size > 0)) return refuse("no selector");
    // The form needs four bytes of length plus at least one tag byte.
    if (size < 5) return refuse("selector too short");
    // The big-endian length prefix must count exactly the bytes after it; a buffer of 12 bytes
    // needs a prefix of 8.
    const uint64_t declared = qen::readBE32(data);
    if (declared != size - 4) return refuse("selector length does not match its bytes");
    Decoder decoder(data + 4, size - 4);
    NodePtr root;
    // The root is required, so a successful decode always yields a non-null root.
    if (!decoder.node(0, &root, false)) return refuse(decoder.error());
    // Trailing bytes are refused even after a complete tree.
    if (!decoder.atEnd()) return refuse("bytes after the selector");
    if (root->kind == SelectorNode::Kind::List) return refuse("list outside IN");
    // *out changes only here, after every check has passed.
    out->root_ = std::move(root);
    return true;
}

SelectorTruth CompiledSelector::evaluate(const PropertyLookup& lookup) const {
    // A default or moved-from selector has no root and never matches.
    if (!root_) return SelectorTruth::False;
    return evaluateTruth(*root_, lookup);
}

}  // namespace zarnsim
