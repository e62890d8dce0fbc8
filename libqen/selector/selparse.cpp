// Message selector parser and compiler. Selector_create scans the text into tokens;
// Selector_buildTree groups parentheses, recognises IS, IN and LIKE, splits each list at its
// operator of lowest precedence, then checks operand types and folds constant parts
// (collapseOperation); Selector_getWire writes the compiled form the server evaluates.
// Selector_compile is what the session layer calls when it builds a consumer's creation request.
// Everything runs on the caller's thread; the only shared state is the immutable header-field table.
#include "selparse.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "qenerr.hpp"

namespace qen {
namespace {

// Returned as the reason of a SelectorException. Selector_compile copies the reason to its caller
// and to the local error string.
constexpr const char* kErrSyntax = "Invalid selector syntax";
constexpr const char* kErrUnterminated = "String literal not terminated";
constexpr const char* kErrInTooLong = "IN cannot have more than 32767 string literals.";
constexpr const char* kErrMissingClose = "Missing closing parenthesis";
constexpr const char* kErrUnbalanced = "Unbalanced closing parenthesis";
constexpr const char* kErrIllegalIs = "Invalid selector syntax: illegal IS operation";
constexpr const char* kErrIllegalIn = "Invalid selector syntax: illegal IN operation";
constexpr const char* kErrIllegalLike = "Invalid selector syntax: illegal LIKE operation";
constexpr const char* kErrMissingEscape = "Invalid selector syntax: missing escape character";
constexpr const char* kErrEscapeLength =
    "Invalid selector syntax: escape character must be a literal string of length 1";
constexpr const char* kErrTooDeep = "Selector expression nested too deeply";
constexpr const char* kErrLogical = "Invalid logical operation";
constexpr const char* kErrBetweenSyntax = "Invalid syntax of BETWEEN operation";
constexpr const char* kErrBetweenOperand = "Invalid operand of BETWEEN operation";
constexpr const char* kErrComparison = "Invalid comparison operation";
constexpr const char* kErrArithNull = "Arithmetic with NULL detected, selector is always false";
constexpr const char* kErrArith = "Invalid arithmetic operation, selector is always false";
constexpr const char* kErrDivZero = "Division by zero";
constexpr const char* kErrIsLeft = "Invalid left side of IS operator";
constexpr const char* kErrInLeft = "Invalid left side of IN operator";
constexpr const char* kErrInRight = "Invalid right side of IN operator";
constexpr const char* kErrLikeLeft = "Invalid left side of LIKE operator";
constexpr const char* kErrWireToken = "Invalid token type detected while serializing selector";
constexpr const char* kErrWireObject = "Invalid object detected while serializing selector";
constexpr const char* kErrWireValue = "Invalid value detected while serializing selector";
constexpr const char* kErrWireEmpty = "Failed to serialize selector expression tree";

// Checked per IN list by checkInLists against the number of string literals counted between the
// list's '(' and its first ')'.
constexpr size_t kMaxInStrings = 32767;

// A predefined header name with the property id and operand type that readIdentifier copies into
// its NAME token. writeOperand later sends both of those as one byte each.
struct HeaderField {
    const char* name;
    int propertyId;
    int operandType;
};

// Looked up only through propsMap. The ids and operand types are copied verbatim into tokens and
// then onto the wire.
constexpr HeaderField kProperties[] = {
    {"JMSDeliveryMode", 1, kOperandString},    {"JMSPriority", 2, kOperandNumber},
    {"JMSMessageID", 3, kOperandString},       {"JMSTimestamp", 4, kOperandNumber},
    {"JMSCorrelationID", 5, kOperandString},   {"JMSType", 6, kOperandString},
    {"JMSDestination", 7, kOperandString},     {"JMSXUserID", 20, kOperandString},
    {"JMSXAppID", 21, kOperandString},         {"JMSXDeliveryCount", 22, kOperandNumber},
    {"JMSXGroupID", 23, kOperandString},       {"JMSXGroupSeq", 24, kOperandNumber},
    {"JMSXProducerTXID", 25, kOperandString},  {"JMSXConsumerTXID", 26, kOperandString},
    {"JMSXRcvTimestamp", 27, kOperandNumber},  {"JMSXState", 28, kOperandNumber},
};

// The length is stored so readIdentifier can skip keywords of another length before comparing
// characters.
struct Keyword {
    const char* name;
    size_t length;
    ZarnxTokenType type;
};

// All names are upper case and between 2 and 7 characters long, the range readIdentifier checks
// before scanning this table.
constexpr Keyword kKeywords[] = {
    {"AND", 3, TOK_KEY_AND},   {"OR", 2, TOK_KEY_OR},       {"NOT", 3, TOK_KEY_NOT},
    {"NULL", 4, TOK_KEY_NULL}, {"TRUE", 4, TOK_KEY_TRUE},   {"FALSE", 5, TOK_KEY_FALSE},
    {"IS", 2, TOK_KEY_IS},     {"IN", 2, TOK_KEY_IN},       {"BETWEEN", 7, TOK_KEY_BETWEEN},
    {"LIKE", 4, TOK_KEY_LIKE}, {"ESCAPE", 6, TOK_KEY_ESCAPE},
};

// Built once, on first use, by whichever thread gets there first; read-only afterwards.
const std::unordered_map<std::string_view, const HeaderField*>& propsMap() {
    // A function-local static is initialised exactly once, even with concurrent first callers. Its
    // string_view keys point at the literals in kProperties, which live for the whole program.
    static const std::unordered_map<std::string_view, const HeaderField*> map = [] {
        std::unordered_map<std::string_view, const HeaderField*> m;
        for (const HeaderField& field : kProperties) m.emplace(field.name, &field);
        return m;
    }();
    return map;
}

// These tests work on ASCII byte values only, so scanning does not depend on the C locale.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isIdentStart(char c) { return isLetter(c) || c == '$' || c == '_'; }
bool isIdentPart(char c) { return isIdentStart(c) || isDigit(c); }
// Folds only ASCII a to z; every other byte is returned as is.
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Characters that may follow a number literal; a string literal may also be followed by a comma.
bool endsNumber(char c) { return isSpace(c) || std::strchr("+-)*/=<>", c) != nullptr; }
// Allows a comma so that the strings of an IN list such as 'a','b' can follow each other directly.
bool endsString(char c) { return isSpace(c) || std::strchr("+-)*/=<>,", c) != nullptr; }

// Positions in scanner errors are passed as offset + 1. Errors raised while building the tree pass
// the stored token offset directly.
SelectorException fail(const char* reason, int position) { return Exception_create(reason, position); }

// Power of ten of the leading digit of a decimal floating literal (digits, '.', exponent); used
// only to tell overflow from underflow when the literal is out of range.
long decimalMagnitude(std::string_view literal) {
    // Example: "12.5e3" has its exponent at index 4, giving mantissa "12.5" and exponent 3. The
    // leading digit sits just before the point, so place = 2 - 0 - 1 = 1, and the result is 4.
    const size_t e = literal.find_first_of("eE");
    const std::string_view mantissa = literal.substr(0, e);
    long exponent = 0;
    if (e != std::string_view::npos) {
        size_t k = e + 1;
        bool negative = false;
        if (k < literal.size() && (literal[k] == '+' || literal[k] == '-')) negative = literal[k++] == '-';
        for (; k < literal.size(); ++k)
            if (exponent < 100000) exponent = exponent * 10 + (literal[k] - '0');
        if (negative) exponent = -exponent;
    }
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t lead = mantissa.find_first_of("123456789");
    // A mantissa of zeros only reports -1, so readNumber treats it as an underflow and stores 0.
    if (lead == std::string_view::npos) return -1;
    // For "0.005", the point is at 1 and the first non-zero digit at 4, so place = -(4 - 1) = -3,
    // which matches 5e-3.
    const long place = lead < point ? static_cast<long>(point - lead - 1) : -static_cast<long>(lead - point);
    return place + exponent;
}

// Vectors and null give 0, so errors about them point at the start of the text.
int positionOf(const TypedObject* node) {
    if (const ZarnxSelectorToken* token = TypedObject_asToken(node)) return token->position;
    if (const Operation* op = TypedObject_asOperation(node)) return op->position;
    return 0;
}

// Gives TOK_ZERO for non-tokens and null, which lets callers compare a type without checking the
// node first.
ZarnxTokenType tokenType(const TypedObject* node) {
    const ZarnxSelectorToken* token = TypedObject_asToken(node);
    return token != nullptr ? token->type : TOK_ZERO;
}

TypedObjectPtr makeToken(int position, ZarnxTokenType type) {
    return TypedObject_createToken(ZarnxSelectorToken_create0(position, type));
}

TypedObjectPtr makeOperation(OperationPtr op) { return TypedObject_createOperation(std::move(op)); }

// ---------------------------------------------------------------------------------------------
// Scanner

class Scanner {
public:
    // Keeps references to the selector and its text, so selchars must not change while run() is
    // scanning.
    explicit Scanner(Selector& selector) : sel_(selector), text_(selector.selchars) {}

    // Skips white space, then picks a reader from the first character. Each reader advances pos_
    // past what it consumed and appends one token, or returns an error.
    SelectorException run() {
        const size_t n = text_.size();
        while (true) {
            while (pos_ < n && isSpace(text_[pos_])) ++pos_;
            if (pos_ >= n) break;
            const char c = text_[pos_];
            const char next = pos_ + 1 < n ? text_[pos_ + 1] : '\0';
            SelectorException error;
            // A sign belongs to a number literal only when the previous token cannot end an
            // operand. For example, in "x = -1" the '-' starts the literal -1, but in "a-1" it
            // becomes the minus operator.
            if ((c == '+' || c == '-') && (isDigit(next) || next == '.') && !previousEndsOperand()) {
                error = readNumber();
            } else if (isDigit(c) || c == '.') {
                error = readNumber();
            } else if (c == '\'') {
                error = readString();
            } else if (isIdentStart(c)) {
                readIdentifier();
            } else {
                error = readOperator(c);
            }
            if (error) return error;
        }
        // After a successful scan this equals the trimmed text's length.
        sel_.position = static_cast<int>(pos_);
        // Runs once every token exists, because an IN list is checked up to its closing
        // parenthesis.
        return checkInLists();
    }

private:
    int here() const { return static_cast<int>(pos_); }

    // The root group is created on the first token only. A text with no tokens leaves root null,
    // which Selector_buildTree treats as an empty selector.
    void append(SelectorTokenPtr token) {
        if (!sel_.root) {
            sel_.root = makeToken(0, TOK_EXPRESSION);
            sel_.root->token->value = TypedObject_createVector();
        }
        sel_.root->token->value->vector.push_back(TypedObject_createToken(std::move(token)));
    }

    bool previousEndsOperand() const {
        if (!sel_.root) return false;
        const TypedVector& tokens = sel_.root->token->value->vector;
        if (tokens.empty()) return false;
        const ZarnxTokenType t = tokenType(tokens.back().get());
        // A name, a ')' or a number can end an operand; after any of these, a following + or -
        // must be a binary operator.
        return t == TOK_NAME || t == TOK_END || t == TOK_NUMBER_INTEGER || t == TOK_NUMBER_FLOAT;
    }

    SelectorException readOperator(char c) {
        const size_t n = text_.size();
        const int start = here();
        ZarnxTokenType type = TOK_ZERO;
        size_t width = 1;
        switch (c) {
            case '(': type = TOK_BEGIN; break;
            case ')': type = TOK_END; break;
            case '*': type = TOK_MULTIPLY; break;
            case '+': type = TOK_PLUS; break;
            case ',': type = TOK_COMMA; break;
            case '-': type = TOK_MINUS; break;
            case '/': type = TOK_DIVIDE; break;
            case '=': type = TOK_EQUAL; break;
            case '<':
                // A '<' or '>' as the last character is refused at once, since no operand can
                // follow it.
                if (pos_ + 1 >= n) return fail(kErrSyntax, start + 1);
                // Two-character forms: "<=" becomes TOK_LESS_THAN and "<>" becomes TOK_NOT_EQUAL.
                // Likewise ">=" becomes TOK_GREATER_THAN below. compare() evaluates these token
                // types as <= and >=.
                if (text_[pos_ + 1] == '=') {
                    type = TOK_LESS_THAN;
                    width = 2;
                } else if (text_[pos_ + 1] == '>') {
                    type = TOK_NOT_EQUAL;
                    width = 2;
                } else {
                    type = TOK_LESS;
                }
                break;
            case '>':
                if (pos_ + 1 >= n) return fail(kErrSyntax, start + 1);
                if (text_[pos_ + 1] == '=') {
                    type = TOK_GREATER_THAN;
                    width = 2;
                } else {
                    type = TOK_GREATER;
                }
                break;
            // Any other character, such as '!' or ';', is a syntax error at its 1-based position.
            default: return fail(kErrSyntax, start + 1);
        }
        // An operator can never end a selector; failing here keeps the position exact.
        if ((type == TOK_PLUS || type == TOK_MINUS) && pos_ + 1 >= n) return fail(kErrSyntax, start + 1);
        // Advances by 1 or 2, so the second character of a two-character operator is not scanned
        // again.
        pos_ += width;
        append(ZarnxSelectorToken_create0(start, type));
        return std::nullopt;
    }

    SelectorException readString() {
        const size_t n = text_.size();
        const int start = here();
        // Reuses the selector's scratch buffer for every literal; TypedObject_createString
        // receives a copy of it.
        std::string& buf = sel_.charbuf;
        buf.clear();
        size_t i = pos_ + 1;
        while (true) {
            if (i >= n) return fail(kErrUnterminated, start + 1);
            if (text_[i] == '\'') {
                // A doubled quote stands for one quote character, so 'it''s' yields the text it's.
                if (i + 1 < n && text_[i + 1] == '\'') {
                    buf.push_back('\'');
                    i += 2;
                    continue;
                }
                break;
            }
            buf.push_back(text_[i++]);
        }
        ++i;  // the closing quote
        // The character after the closing quote must end the literal, so 'a'b fails at the b.
        if (i < n && !endsString(text_[i])) return fail(kErrSyntax, static_cast<int>(i) + 1);
        pos_ = i;
        append(ZarnxSelectorToken_create2(start, TOK_STRING, TypedObject_createString(buf), kTokenFlagHasText));
        return std::nullopt;
    }

    void readIdentifier() {
        const size_t n = text_.size();
        const int start = here();
        size_t i = pos_;
        while (i < n && isIdentPart(text_[i])) ++i;
        const std::string_view name(text_.data() + pos_, i - pos_);
        pos_ = i;
        // Identifiers of 2 to 7 characters are compared with the keywords regardless of case, so
        // "like" and "Like" both give TOK_KEY_LIKE. No other length can be a keyword.
        if (name.size() >= 2 && name.size() <= 7) {
            for (const Keyword& keyword : kKeywords) {
                if (keyword.length != name.size()) continue;
                bool same = true;
                for (size_t k = 0; k < name.size() && same; ++k) same = upper(name[k]) == keyword.name[k];
                if (same) {
                    append(ZarnxSelectorToken_create0(start, keyword.type));
                    return;
                }
            }
        }
        // Names keep their original case; only keyword matching folds case.
        auto token = ZarnxSelectorToken_create2(start, TOK_NAME, TypedObject_createString(std::string(name)),
                                                kTokenFlagHasText);
        // The header table is matched with exact case. So "JMSPriority" gets its property id and
        // number type, while "jmspriority" stays an untyped name.
        if (name.substr(0, 3) == "JMS") {
            const auto& map = propsMap();
            if (auto found = map.find(name); found != map.end())
                ZarnxSelectorToken_setIdentifierType(token.get(), found->second->propertyId,
                                                     found->second->operandType);
        }
        append(std::move(token));
    }

    // Selector_readNumber: an optionally signed integer (decimal, octal, hexadecimal, with an
    // optional L suffix) or floating literal.
    SelectorException readNumber() {
        const size_t n = text_.size();
        const size_t start = pos_;
        size_t i = pos_;
        bool negative = false;
        // The sign is applied after the digits are read. The overflow limit depends on it, because
        // one more negative value than positive fits in 64 bits.
        if (text_[i] == '+' || text_[i] == '-') {
            negative = text_[i] == '-';
            ++i;
        }
        const size_t unsignedStart = i;
        int base = 10;
        bool floating = false;
        size_t digitsStart = i;
        size_t digitsEnd = i;
        auto at = [&](size_t k) { return k < n ? text_[k] : '\0'; };
        // Hexadecimal needs at least one digit after "0x", so "0x" alone fails.
        if (at(i) == '0' && (at(i + 1) == 'x' || at(i + 1) == 'X')) {
            base = 16;
            i += 2;
            digitsStart = i;
            while (i < n && isHex(text_[i])) ++i;
            digitsEnd = i;
            if (digitsEnd == digitsStart) return fail(kErrSyntax, static_cast<int>(i) + 1);
        } else if (at(i) == '0' && isOctal(at(i + 1))) {
            base = 8;
            digitsStart = i;
            while (i < n && isOctal(text_[i])) ++i;
            digitsEnd = i;
            // An 8 or 9 right after octal digits is refused; "078" fails at the 8.
            if (at(i) == '8' || at(i) == '9') return fail(kErrSyntax, static_cast<int>(i) + 1);
        } else {
            digitsStart = i;
            while (i < n && isDigit(text_[i])) ++i;
            digitsEnd = i;
            const bool haveDigits = digitsEnd > digitsStart;
            // The L suffix is accepted only after decimal digits, and a literal that takes it
            // cannot have a fraction or an exponent.
            if (haveDigits && (at(i) == 'L' || at(i) == 'l')) {
                ++i;
            } else {
                size_t fractionDigits = 0;
                if (at(i) == '.') {
                    floating = true;
                    ++i;
                    while (i < n && isDigit(text_[i])) {
                        ++i;
                        ++fractionDigits;
                    }
                }
                // At least one digit must appear before or after the point, so a lone "." is
                // refused.
                if (!haveDigits && fractionDigits == 0) return fail(kErrSyntax, static_cast<int>(i) + 1);
                if (at(i) == 'e' || at(i) == 'E') {
                    floating = true;
                    ++i;
                    if (at(i) == '+' || at(i) == '-') ++i;
                    const size_t exponentStart = i;
                    while (i < n && isDigit(text_[i])) ++i;
                    // An exponent needs digits, so "1e" and "1e+" are refused.
                    if (i == exponentStart) return fail(kErrSyntax, static_cast<int>(i) + 1);
                }
                digitsEnd = i;
            }
        }
        // The literal must be followed by the end of the text, white space or an operator
        // character; for example, "12abc" fails at the a.
        if (i < n && !endsNumber(text_[i])) return fail(kErrSyntax, static_cast<int>(i) + 1);
        pos_ = i;
        const int position = static_cast<int>(start);

        if (floating) {
            double value = 0.0;
            // Only the unsigned part is converted, and the sign is applied afterwards.
            const char* first = text_.data() + unsignedStart;
            const char* last = text_.data() + digitsEnd;
            auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
            // All scanned characters must be consumed by the conversion; otherwise the literal is
            // a syntax error.
            if (ptr != last) return fail(kErrSyntax, position + 1);
            // from_chars reports out of range for both overflow and underflow, so decimalMagnitude
            // decides between them: 1e999 is refused and 1e-999 becomes 0.
            if (ec == std::errc::result_out_of_range) {
                // Too small to represent is zero; too large has no nearest double and is refused.
                if (decimalMagnitude(std::string_view(first, static_cast<size_t>(last - first))) >= 0)
                    return fail(kErrSyntax, position + 1);
                value = 0.0;
            } else if (ec != std::errc()) {
                return fail(kErrSyntax, position + 1);
            }
            append(ZarnxSelectorToken_create1(position, TOK_NUMBER_FLOAT,
                                              TypedObject_createDouble(negative ? -value : value)));
            return std::nullopt;
        }

        uint64_t magnitude = 0;
        // The largest magnitudes allowed are 2^63 for a negative literal and 2^63 - 1 otherwise.
        const uint64_t limit = negative ? (uint64_t{1} << 63) : (uint64_t{1} << 63) - 1;
        for (size_t k = digitsStart; k < digitsEnd; ++k) {
            const char d = text_[k];
            const uint64_t digit = isDigit(d) ? static_cast<uint64_t>(d - '0')
                                              : static_cast<uint64_t>(upper(d) - 'A' + 10);
            // Tests before multiplying, so the check itself cannot wrap. For example,
            // 9223372036854775808 fails without a sign but passes with '-'.
            if (magnitude > (limit - digit) / static_cast<uint64_t>(base)) return fail(kErrSyntax, position + 1);
            magnitude = magnitude * static_cast<uint64_t>(base) + digit;
        }
        // Two's complement negation of the magnitude; 2^63 becomes the smallest 64-bit value.
        const int64_t value = negative ? static_cast<int64_t>(~magnitude + 1) : static_cast<int64_t>(magnitude);
        append(ZarnxSelectorToken_create1(position, TOK_NUMBER_INTEGER, TypedObject_createLong(value)));
        return std::nullopt;
    }

    // An IN must open a list; its string literals are counted up to the list's end. One pass from
    // the right gives every position its next ')' and string count, so many INs stay linear.
    SelectorException checkInLists() const {
        // Without tokens there is no IN to check.
        if (!sel_.root) return std::nullopt;
        const TypedVector& tokens = sel_.root->token->value->vector;
        const size_t n = tokens.size();
        std::vector<size_t> stringsBefore(n + 1, 0);  // string literals in tokens[0..k)
        for (size_t k = 0; k < n; ++k)
            stringsBefore[k + 1] = stringsBefore[k] + (tokenType(tokens[k].get()) == TOK_STRING ? 1 : 0);
        std::vector<size_t> nextEnd(n + 1, n);  // index of the first ')' at or after k
        // Filled from the right, so each index holds its nearest following ')'. Index n means
        // there is none.
        for (size_t k = n; k-- > 0;) nextEnd[k] = tokenType(tokens[k].get()) == TOK_END ? k : nextEnd[k + 1];
        for (size_t k = 0; k < n; ++k) {
            if (tokenType(tokens[k].get()) != TOK_KEY_IN) continue;
            // An IN must be followed by '(' in the token list.
            if (k + 1 >= n) return fail(kErrSyntax, positionOf(tokens[k].get()) + 1);
            if (tokenType(tokens[k + 1].get()) != TOK_BEGIN) return fail(kErrSyntax, positionOf(tokens[k + 1].get()) + 1);
            // k + 2 may equal n; both arrays have n + 1 entries, so that lookup is in range.
            // Example: in "a IN ('x','y')" the IN is at index 1, nextEnd[3] is 6, and 2 strings
            // are counted.
            const size_t end = nextEnd[k + 2];
            if (stringsBefore[end] - stringsBefore[k + 2] > kMaxInStrings)
                return fail(kErrInTooLong, positionOf(tokens[k].get()) + 1);
        }
        return std::nullopt;
    }

    // The selector receives the token list and the end position; text_ refers to its selchars.
    Selector& sel_;
    const std::string& text_;
    size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Tree building

// ZarnxSelectorToken_processParenthesis: replaces every matched pair by a group token holding the
// tokens between; "()" vanishes and a pair around one element becomes that element. Unmatched
// ')' stay in the top list for checkExtraEnd. Iterative, so deep nesting costs no stack.
SelectorException processParenthesis(TypedVector& tokens) {
    // One open parenthesis with the items gathered since it opened.
    struct Frame {
        TypedVector items;
        int openPosition;
    };
    std::vector<Frame> stack;
    // The bottom frame collects the top-level list; its position is never used.
    stack.push_back({{}, 0});
    for (TypedObjectPtr& element : tokens) {
        const ZarnxTokenType type = tokenType(element.get());
        if (type == TOK_BEGIN) {
            // The stack holds one frame more than the number of open parentheses, so the limit
            // counts nesting before a new frame is added.
            if (stack.size() > static_cast<size_t>(kSelectorMaxDepth)) return fail(kErrTooDeep, positionOf(element.get()));
            stack.push_back({{}, positionOf(element.get())});
        } else if (type == TOK_END && stack.size() > 1) {
            Frame frame = std::move(stack.back());
            stack.pop_back();
            TypedVector& into = stack.back().items;
            // A pair around one element returns that element, so "(a)" becomes a. An empty pair
            // adds nothing.
            if (frame.items.size() == 1) {
                into.push_back(std::move(frame.items[0]));
            } else if (!frame.items.empty()) {
                auto group = makeToken(frame.openPosition, TOK_EXPRESSION);
                group->token->value = TypedObject_createVector(std::move(frame.items));
                into.push_back(std::move(group));
            }
        } else {
            stack.back().items.push_back(std::move(element));
        }
    }
    // Reports the outermost parenthesis still open.
    if (stack.size() > 1) return fail(kErrMissingClose, stack[1].openPosition);
    tokens = std::move(stack[0].items);
    return std::nullopt;
}

// A group is a TOK_EXPRESSION token whose value is a vector, as made by processParenthesis and
// Scanner::append.
bool isGroup(const TypedObject* node) {
    const ZarnxSelectorToken* token = TypedObject_asToken(node);
    return token != nullptr && token->type == TOK_EXPRESSION && token->value &&
           token->value->type == OBJECT_TYPE_VECTOR;
}

// Precondition: isGroup(node) holds.
TypedVector& groupVector(TypedObject* node) { return node->token->value->vector; }

// Where the identifier of an [NOT] IN / [NOT] LIKE starts among the elements already passed
// (`done`), and whether NOT stands between it and the keyword.
bool findSubject(const TypedVector& done, size_t* subject, bool* negated) {
    // Accepts NAME IN or NAME NOT IN, with the NOT directly between the name and the keyword; any
    // other preceding element refuses the form.
    const size_t n = done.size();
    if (n >= 1 && tokenType(done[n - 1].get()) == TOK_NAME) {
        *subject = n - 1;
        *negated = false;
        return true;
    }
    if (n >= 2 && tokenType(done[n - 1].get()) == TOK_KEY_NOT && tokenType(done[n - 2].get()) == TOK_NAME) {
        *subject = n - 2;
        *negated = true;
        return true;
    }
    return false;
}

// processVector: turns IS, IN and LIKE forms into operations, left to right and into groups.
// Builds a new list in one pass so that long selectors stay linear.
SelectorException processVector(TypedVector& list, int depth) {
    // Any part of the token list nested deeper than kSelectorMaxDepth is refused before more
    // recursion.
    if (depth > kSelectorMaxDepth) return fail(kErrTooDeep, 0);
    TypedVector done;
    done.reserve(list.size());
    for (size_t k = 0; k < list.size(); ++k) {
        TypedObject* element = list[k].get();
        if (isGroup(element)) {
            // Groups are rewritten first, so IS, IN and LIKE inside parentheses become operations
            // as well.
            if (auto error = processVector(groupVector(element), depth + 1)) return error;
            done.push_back(std::move(list[k]));
            continue;
        }
        const ZarnxTokenType type = tokenType(element);
        const int position = positionOf(element);
        if (type == TOK_KEY_IS) {
            bool negated = false;
            size_t nullAt = k + 1;
            // Needs a third element so that "x IS NOT" with nothing after it fails through the
            // check below.
            if (k + 2 < list.size() && tokenType(list[k + 1].get()) == TOK_KEY_NOT) {
                negated = true;
                nullAt = k + 2;
            }
            if (done.empty() || tokenType(done.back().get()) != TOK_NAME || nullAt >= list.size() ||
                tokenType(list[nullAt].get()) != TOK_KEY_NULL)
                return fail(kErrIllegalIs, position);
            // The name already passed and the NULL token become the operands; the name's slot in
            // done is replaced by the new operation.
            auto op = Operation_create1(TOK_KEY_IS, std::move(done.back()), std::move(list[nullAt]), position);
            op->not_ = negated;
            done.back() = makeOperation(std::move(op));
            // Skips past NULL, so the NOT and NULL of this form are not scanned again.
            k = nullAt;
        } else if (type == TOK_KEY_IN) {
            size_t subject = 0;
            bool negated = false;
            if (!findSubject(done, &subject, &negated) || k + 1 >= list.size()) return fail(kErrIllegalIn, position);
            TypedObjectPtr items;
            // Either a parenthesised list or a single string literal, which is wrapped in a
            // one-element vector.
            if (isGroup(list[k + 1].get())) {
                items = std::move(list[k + 1]->token->value);
            } else if (tokenType(list[k + 1].get()) == TOK_STRING) {
                items = TypedObject_createVector();
                items->vector.push_back(std::move(list[k + 1]));
            } else {
                return fail(kErrIllegalIn, position);
            }
            // The name is moved into the operation, and resize drops it together with any NOT that
            // followed it.
            auto op = Operation_create1(TOK_KEY_IN, std::move(done[subject]), std::move(items), position);
            op->not_ = negated;
            done.resize(subject);
            done.push_back(makeOperation(std::move(op)));
            k += 1;
        } else if (type == TOK_KEY_LIKE) {
            size_t subject = 0;
            bool negated = false;
            if (!findSubject(done, &subject, &negated) || k + 1 >= list.size() ||
                tokenType(list[k + 1].get()) != TOK_STRING)
                return fail(kErrIllegalLike, position);
            size_t last = k + 1;
            ZarnxSelectorToken* pattern = list[k + 1]->token.get();
            // An optional ESCAPE clause must be followed by a string of exactly one character.
            if (k + 2 < list.size() && tokenType(list[k + 2].get()) == TOK_KEY_ESCAPE) {
                if (k + 3 >= list.size() || tokenType(list[k + 3].get()) != TOK_STRING)
                    return fail(kErrMissingEscape, positionOf(list[k + 2].get()));
                const std::string& escape = list[k + 3]->token->value->text;
                if (escape.size() != 1) return fail(kErrEscapeLength, positionOf(list[k + 3].get()));
                // Records the first occurrence of the escape character in the pattern. For
                // example, 'a\_%' ESCAPE '\' gives index 1. A pattern without it gets no flag.
                const size_t at = pattern->value->text.find(escape[0]);
                if (at != std::string::npos) {
                    pattern->escapeIndex = static_cast<int>(at);
                    pattern->flags |= kTokenFlagEscapeIndex;
                }
                last = k + 3;
            }
            auto op = Operation_create1(TOK_KEY_LIKE, std::move(done[subject]), std::move(list[k + 1]), position);
            op->not_ = negated;
            done.resize(subject);
            done.push_back(makeOperation(std::move(op)));
            k = last;
        } else {
            done.push_back(std::move(list[k]));
        }
    }
    // Elements consumed by the IS, IN and LIKE forms are absent from the new list.
    list = std::move(done);
    return std::nullopt;
}

// lift: a group that reduced to one element is replaced by that element, at every level.
void lift(TypedVector& list) {
    // Works bottom-up, so a chain of one-element groups collapses to its innermost element.
    for (TypedObjectPtr& element : list) {
        if (!isGroup(element.get())) continue;
        TypedVector& inner = groupVector(element.get());
        lift(inner);
        if (inner.size() == 1) {
            TypedObjectPtr only = std::move(inner[0]);
            element = std::move(only);
        }
    }
}

// TOK_LESS_THAN and TOK_GREATER_THAN are the <= and >= tokens, as scanned in readOperator.
bool isComparison(ZarnxTokenType t) {
    return t == TOK_EQUAL || t == TOK_NOT_EQUAL || t == TOK_LESS || t == TOK_LESS_THAN || t == TOK_GREATER ||
           t == TOK_GREATER_THAN;
}

// The elements from `first` on as one operand; `list` is emptied.
TypedObjectPtr restAfter(TypedVector& list, size_t first) {
    // Moves elements from first to the end into a new vector; normalizeExpr1 then unwraps a lone
    // group inside it.
    TypedVector rest;
    for (size_t k = first; k < list.size(); ++k) rest.push_back(std::move(list[k]));
    TypedVector().swap(list);
    return normalizeExpr1(TypedObject_createVector(std::move(rest)));
}

SelectorException split(TypedVector& list, int depth, TypedObjectPtr* out);

// splitOperand: a side that is a list is split the same way when it holds a logical operator.
SelectorException splitOperand(TypedObjectPtr* side, int depth) {
    // split builds nothing for a list without a logical operator, comparison or BETWEEN, so an
    // arithmetic list stays a vector for processOperand.
    if (!*side || (*side)->type != OBJECT_TYPE_VECTOR) return std::nullopt;
    TypedObjectPtr op;
    if (auto error = split((*side)->vector, depth, &op)) return error;
    if (op) *side = std::move(op);
    return std::nullopt;
}

// Both operands are examined one level deeper than the operation itself.
SelectorException splitSides(int depth, TypedObjectPtr* out, OperationPtr made) {
    if (auto error = splitOperand(&made->left, depth + 1)) return error;
    if (auto error = splitOperand(&made->right, depth + 1)) return error;
    *out = makeOperation(std::move(made));
    return std::nullopt;
}

// An operator at either end of the list has a missing side; for example, "a =" fails at the '='.
SelectorException splitAt(TypedVector& list, size_t k, int depth, TypedObjectPtr* out) {
    const int position = positionOf(list[k].get());
    if (k == 0 || k + 1 == list.size()) return fail(kErrSyntax, position);
    return splitSides(depth, out, Operation_create2(list, tokenType(list[k].get()), k, position));
}

// split: cuts a list at its operator of lowest precedence. *out stays null when the list holds no
// logical operator.
SelectorException split(TypedVector& list, int depth, TypedObjectPtr* out) {
    // Precedence from loosest to tightest: OR, AND, a leading NOT, comparisons, then BETWEEN. The
    // first rule that applies cuts the list, and the pieces are split again recursively.
    if (depth > kSelectorMaxDepth) return fail(kErrTooDeep, list.empty() ? 0 : positionOf(list[0].get()));
    const size_t n = list.size();
    // Every further OR (or AND) of a chain nests one level deeper; a chain that cannot fit is
    // refused at once instead of after hundreds of copies of a long list.
    const auto chainFits = [&](size_t operators) {
        // Each operator of an OR or AND chain adds one level. For example, three ORs at depth 0
        // produce operations at depths 0, 1 and 2. The chain is measured before any list is moved.
        return static_cast<size_t>(depth) + operators <= static_cast<size_t>(kSelectorMaxDepth) + 1;
    };
    size_t firstOr = n;
    size_t ors = 0;
    for (size_t k = 0; k < n; ++k) {
        if (tokenType(list[k].get()) != TOK_KEY_OR) continue;
        if (firstOr == n) firstOr = k;
        ++ors;
    }
    if (ors > 0) {
        if (!chainFits(ors)) return fail(kErrTooDeep, positionOf(list[0].get()));
        // Cutting at the first OR nests the chain to the right, so a OR b OR c becomes a OR (b OR
        // c).
        return splitAt(list, firstOr, depth, out);
    }
    size_t firstAnd = n;
    size_t ands = 0;
    // Remembers the last BETWEEN or AND seen. An AND directly after a BETWEEN is that BETWEEN's
    // own bound separator and is not counted.
    ZarnxTokenType nearest = TOK_ZERO;
    for (size_t k = 0; k < n; ++k) {
        const ZarnxTokenType t = tokenType(list[k].get());
        if (t == TOK_KEY_BETWEEN) {
            nearest = t;
        } else if (t == TOK_KEY_AND) {
            // In "x BETWEEN 1 AND 5 AND y", the first AND belongs to the BETWEEN, and the list is
            // cut at the second one.
            if (nearest != TOK_KEY_BETWEEN) {
                if (firstAnd == n) firstAnd = k;
                ++ands;
            }
            nearest = t;
        }
    }
    if (ands > 0) {
        if (!chainFits(ands)) return fail(kErrTooDeep, positionOf(list[0].get()));
        return splitAt(list, firstAnd, depth, out);
    }
    // A leading NOT binds looser than comparisons, so "NOT a = 1" becomes NOT (a = 1).
    if (n > 0 && tokenType(list[0].get()) == TOK_KEY_NOT) {
        const int position = positionOf(list[0].get());
        if (n == 1) return fail(kErrSyntax, position);
        return splitSides(depth, out, Operation_create1(TOK_KEY_NOT, restAfter(list, 1), nullptr, position));
    }
    for (size_t k = 0; k < n; ++k)
        if (isComparison(tokenType(list[k].get()))) return splitAt(list, k, depth, out);
    size_t between = n;
    for (size_t k = 0; k < n; ++k) {
        if (tokenType(list[k].get()) != TOK_KEY_BETWEEN) continue;
        // A list may contain only one BETWEEN once OR and AND have been split off.
        if (between != n) return fail(kErrSyntax, positionOf(list[k].get()));
        between = k;
    }
    if (between == n) return std::nullopt;
    const int position = positionOf(list[between].get());
    if (between == 0 || between + 1 == n) return fail(kErrSyntax, position);
    // The NOT right before the BETWEEN is dropped, since the ranges below exclude it.
    const bool negated = tokenType(list[between - 1].get()) == TOK_KEY_NOT;
    // NOT cannot stand first here (a leading NOT was split off above), so the left side is never empty.
    const size_t leftEnd = negated ? between - 2 : between - 1;
    // The right side is "lo AND hi"; splitSides later turns it into an AND operation, and
    // processOperation checks that it did.
    auto op = Operation_create3(list, negated, TOK_KEY_BETWEEN, 0, leftEnd, between + 1, n - 1, position);
    return splitSides(depth, out, std::move(op));
}

SelectorException processOperation(Operation* op, int depth);

// splitArithmetic: + and - bind loosest (scanned from the right, so they group to the left),
// then * and /; a leading sign is unary.
SelectorException splitArithmetic(TypedVector& list, int depth, TypedObjectPtr* out) {
    const size_t n = list.size();
    if (n == 1) {
        // A single element is accepted only as an operation already built, for example by IS, IN
        // or LIKE.
        if (list[0] && list[0]->type == OBJECT_TYPE_OPERATION) {
            *out = std::move(list[0]);
            return std::nullopt;
        }
        return fail(kErrSyntax, positionOf(list[0].get()));
    }
    // Each further operator of the chain nests one level deeper (see split).
    size_t additive = 0;
    size_t multiplicative = 0;
    // A + or - right after * or / is the sign of the next operand, not an additive operator, so it
    // is not counted.
    for (size_t k = 0; k < n; ++k) {
        const ZarnxTokenType t = tokenType(list[k].get());
        if (t == TOK_MULTIPLY || t == TOK_DIVIDE) {
            ++multiplicative;
        } else if ((t == TOK_PLUS || t == TOK_MINUS) &&
                   (k == 0 || (tokenType(list[k - 1].get()) != TOK_MULTIPLY && tokenType(list[k - 1].get()) != TOK_DIVIDE))) {
            ++additive;
        }
    }
    // Additive operators are split first and each one nests a level. Without them the
    // multiplicative chain sets the depth.
    if (static_cast<size_t>(depth) + (additive > 0 ? additive : multiplicative) >
        static_cast<size_t>(kSelectorMaxDepth) + 1)
        return fail(kErrTooDeep, positionOf(list[0].get()));
    // Scanning from the right makes the last additive operator the root, so a - b + c becomes (a -
    // b) + c.
    for (size_t k = n; k-- > 0;) {
        const ZarnxTokenType t = tokenType(list[k].get());
        if (t != TOK_PLUS && t != TOK_MINUS) continue;
        if (k > 0) {
            const ZarnxTokenType before = tokenType(list[k - 1].get());
            // In "a * -b" the minus belongs to b and does not split the list.
            if (before == TOK_MULTIPLY || before == TOK_DIVIDE) continue;
        }
        const int position = positionOf(list[k].get());
        // A sign at the front with no other additive operator to its right is unary over the rest;
        // for example, "-a * b" becomes -(a * b).
        if (k == 0) {
            *out = makeOperation(Operation_create1(t, restAfter(list, 1), nullptr, position));
            return std::nullopt;
        }
        if (k + 1 == n) return fail(kErrSyntax, position);
        *out = makeOperation(Operation_create2(list, t, k, position));
        return std::nullopt;
    }
    // Also scanned from the right, so a / b * c becomes (a / b) * c.
    for (size_t k = n; k-- > 0;) {
        const ZarnxTokenType t = tokenType(list[k].get());
        if (t != TOK_MULTIPLY && t != TOK_DIVIDE) continue;
        const int position = positionOf(list[k].get());
        if (k == 0 || k + 1 == n) return fail(kErrSyntax, position);
        *out = makeOperation(Operation_create2(list, t, k, position));
        return std::nullopt;
    }
    // Reached when a list of several elements has no operator to split at, such as "a b".
    return fail(kErrSyntax, n > 0 ? positionOf(list[0].get()) : 0);
}

SelectorException processOperand(TypedObjectPtr* side, int depth) {
    if (!*side) return std::nullopt;
    if ((*side)->type == OBJECT_TYPE_VECTOR) {
        TypedVector& list = (*side)->vector;
        if (list.empty()) return fail(kErrSyntax, 0);
        // A one-element list is unwrapped; a longer one must split as arithmetic.
        if (list.size() == 1) {
            TypedObjectPtr only = std::move(list[0]);
            *side = std::move(only);
        } else {
            TypedObjectPtr op;
            if (auto error = splitArithmetic(list, depth, &op)) return error;
            *side = std::move(op);
        }
    }
    // Operations built for this side are processed in turn, one level deeper.
    if (Operation* op = TypedObject_asOperation(side->get())) return processOperation(op, depth + 1);
    // What remains must be a plain token; a group that survived to this point means the
    // parentheses enclosed something that is not an operand.
    if ((*side)->type != OBJECT_TYPE_TOKEN || isGroup(side->get())) return fail(kErrSyntax, positionOf(side->get()));
    return std::nullopt;
}

// The list of an IN: string literals separated by commas; the commas go.
SelectorException processInList(Operation* op) {
    TypedObjectPtr& right = op->right;
    if (!right || right->type != OBJECT_TYPE_VECTOR) return fail(kErrSyntax, op->position);
    // A list that is one group, for example (('a','b')), is unwrapped once.
    if (right->vector.size() == 1 && isGroup(right->vector[0].get())) {
        TypedObjectPtr inner = std::move(right->vector[0]->token->value);
        right = std::move(inner);
    }
    TypedVector& list = right->vector;
    // A valid list alternates string, comma, string, so its length is odd; ('a',) has 2 elements
    // and is refused.
    if (list.size() % 2 == 0) return fail(kErrSyntax, op->position);
    TypedVector strings;
    strings.reserve(list.size() / 2 + 1);
    for (size_t k = 0; k < list.size(); ++k) {
        const ZarnxTokenType expected = k % 2 == 0 ? TOK_STRING : TOK_COMMA;
        if (tokenType(list[k].get()) != expected) return fail(kErrSyntax, positionOf(list[k].get()));
        if (expected == TOK_STRING) strings.push_back(std::move(list[k]));
    }
    // Only the strings are kept; writeOperand later writes them as the IN array.
    list = std::move(strings);
    return std::nullopt;
}

// processOperation: turns every operand list into a single node, recursively.
SelectorException processOperation(Operation* op, int depth) {
    // Stops runaway recursion; the depth grows by one per nested operand.
    if (depth > kSelectorMaxDepth) return fail(kErrTooDeep, op->position);
    if (op->op == TOK_KEY_IN) return processInList(op);
    // processVector already gave these operations their final operands.
    if (op->op == TOK_KEY_IS || op->op == TOK_KEY_LIKE) return std::nullopt;
    if (auto error = processOperand(&op->left, depth)) return error;
    if (auto error = processOperand(&op->right, depth)) return error;
    if (op->op == TOK_KEY_BETWEEN) {
        // After splitting, a BETWEEN's right side must have become an AND of the two bounds.
        const Operation* range = TypedObject_asOperation(op->right.get());
        if (range == nullptr || range->op != TOK_KEY_AND) return fail(kErrSyntax, op->position);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Checking and folding

bool isNumericLiteral(const TypedObject* node) {
    // The token type and the value's tag must agree before the value is read as a number.
    const ZarnxSelectorToken* token = TypedObject_asToken(node);
    if (token == nullptr || !token->value) return false;
    return (token->type == TOK_NUMBER_INTEGER && token->value->type == OBJECT_TYPE_LONG) ||
           (token->type == TOK_NUMBER_FLOAT && token->value->type == OBJECT_TYPE_DOUBLE);
}

bool isStringLiteral(const TypedObject* node) {
    const ZarnxSelectorToken* token = TypedObject_asToken(node);
    return token != nullptr && token->type == TOK_STRING && token->value && token->value->type == OBJECT_TYPE_STRING;
}

bool isTrue(const TypedObject* node) { return tokenType(node) == TOK_KEY_TRUE; }
bool isFalse(const TypedObject* node) { return tokenType(node) == TOK_KEY_FALSE; }
bool isBooleanLiteral(const TypedObject* node) { return isTrue(node) || isFalse(node); }

// Precondition: isNumericLiteral(node). A long is widened to double.
double asDouble(const TypedObject* node) {
    const TypedObject* value = node->token->value.get();
    return value->type == OBJECT_TYPE_LONG ? static_cast<double>(value->longValue) : value->doubleValue;
}

// Precondition: both nodes are numeric literals.
bool bothLong(const TypedObject* a, const TypedObject* b) {
    return a->token->value->type == OBJECT_TYPE_LONG && b->token->value->type == OBJECT_TYPE_LONG;
}

// -0.0 also counts as zero, since it compares equal to 0.0.
bool isZeroLiteral(const TypedObject* node) {
    if (!isNumericLiteral(node)) return false;
    const TypedObject* value = node->token->value.get();
    return value->type == OBJECT_TYPE_LONG ? value->longValue == 0 : value->doubleValue == 0.0;
}

// The operation or token being replaced is destroyed; its position moves to the new literal.
void replaceWithBoolean(TypedObjectPtr* node, bool value, int position) {
    *node = makeToken(position, value ? TOK_KEY_TRUE : TOK_KEY_FALSE);
}

// Returns kOperandNull along with an error, since getOperandType sets that before it fails.
int operandTypeOrError(const TypedObject* node, SelectorException* error) {
    int type = 0;
    *error = getOperandType(node, &type);
    return type;
}

SelectorException rewriteBetween(TypedObjectPtr* node) {
    Operation* op = (*node)->operation.get();
    SelectorException error;
    const int xt = operandTypeOrError(op->left.get(), &error);
    if (error) return error;
    // The tested value must be an identifier, an arithmetic expression or a number.
    if (xt == kOperandString || xt == kOperandBoolean || xt == kOperandNull) return fail(kErrLogical, op->position);
    Operation* range = TypedObject_asOperation(op->right.get());
    if (range == nullptr || range->op != TOK_KEY_AND) return fail(kErrBetweenSyntax, op->position);
    const int lot = operandTypeOrError(range->left.get(), &error);
    if (error) return error;
    const int hit = operandTypeOrError(range->right.get(), &error);
    if (error) return error;
    // Strings and booleans cannot be range bounds.
    if (lot == kOperandString || lot == kOperandBoolean || hit == kOperandString || hit == kOperandBoolean)
        return fail(kErrBetweenOperand, op->position);
    const int position = op->position;
    // A NULL bound makes the result a constant: FALSE for BETWEEN and TRUE for NOT BETWEEN.
    if (lot == kOperandNull || hit == kOperandNull) {
        replaceWithBoolean(node, op->not_, position);
        return std::nullopt;
    }
    TypedObjectPtr x = std::move(op->left);
    // The tested operand needs its own copy for the second comparison, because a node can have
    // only one owner.
    TypedObjectPtr xCopy = TypedObject_clone(x.get());
    TypedObjectPtr lo = std::move(range->left);
    TypedObjectPtr hi = std::move(range->right);
    // x BETWEEN lo AND hi becomes x >= lo AND x <= hi. The NOT form becomes x < lo OR x > hi.
    OperationPtr low = Operation_create1(op->not_ ? TOK_LESS : TOK_GREATER_THAN, std::move(x), std::move(lo), position);
    OperationPtr high = Operation_create1(op->not_ ? TOK_GREATER : TOK_LESS_THAN, std::move(xCopy), std::move(hi), position);
    low->between = true;
    high->between = true;
    OperationPtr joined = Operation_create1(op->not_ ? TOK_KEY_OR : TOK_KEY_AND, makeOperation(std::move(low)),
                                            makeOperation(std::move(high)), position);
    // The flag travels as bit 1 of the operation's flags byte in writeOperand.
    joined->between = true;
    *node = makeOperation(std::move(joined));
    return std::nullopt;
}

SelectorException collapseEquality(TypedObjectPtr* node, int lt, int rt) {
    Operation* op = (*node)->operation.get();
    bool refused = false;
    // -1 means the result is not known yet; 1 means the operands are equal and 0 means they
    // differ.
    int folded = -1;
    switch (lt) {
        // An identifier may be compared with anything except NULL; nothing is folded.
        case kOperandIdentifier: refused = rt == kOperandNull; break;
        case kOperandString:
            refused = rt == kOperandArithmetic || rt == kOperandBoolean || rt == kOperandNumber || rt == kOperandNull;
            // Folds only when both sides are string literals; a name typed as a string from the
            // header table returns -1 and stays.
            if (!refused) folded = compareStrings(op->left.get(), op->right.get());
            break;
        case kOperandArithmetic: refused = rt == kOperandString || rt == kOperandBoolean || rt == kOperandNull; break;
        case kOperandBoolean:
            refused = rt == kOperandString || rt == kOperandArithmetic || rt == kOperandNumber || rt == kOperandNull;
            if (!refused && isBooleanLiteral(op->left.get()) && isBooleanLiteral(op->right.get()))
                folded = tokenType(op->left.get()) == tokenType(op->right.get()) ? 1 : 0;
            break;
        case kOperandNumber:
            refused = rt == kOperandString || rt == kOperandBoolean || rt == kOperandNull;
            if (!refused) folded = is_equal(op->left.get(), op->right.get());
            break;
        // Any other left type, such as a NULL literal, is a syntax error.
        default: return fail(kErrSyntax, op->position);
    }
    if (refused) return fail(kErrComparison, op->position);
    // The equality result is inverted for <>; for example, 5 <> 5 folds to FALSE.
    if (folded >= 0) replaceWithBoolean(node, (folded == 1) != (op->op == TOK_NOT_EQUAL), op->position);
    return std::nullopt;
}

SelectorException collapseOrdering(TypedObjectPtr* node, int lt, int rt) {
    Operation* op = (*node)->operation.get();
    // Strings, booleans and NULL cannot be ordered, whatever the left side is.
    const bool badRight = rt == kOperandString || rt == kOperandBoolean || rt == kOperandNull;
    switch (lt) {
        case kOperandIdentifier:
        case kOperandArithmetic:
            if (badRight) return fail(kErrComparison, op->position);
            return std::nullopt;
        case kOperandString:
        case kOperandBoolean: return fail(kErrComparison, op->position);
        case kOperandNumber: {
            if (badRight) return fail(kErrComparison, op->position);
            // Folds only when both sides are numeric literals; compare returns -1 otherwise.
            const int result = compare(op->op, op->left.get(), op->right.get());
            if (result >= 0) replaceWithBoolean(node, result == 1, op->position);
            return std::nullopt;
        }
        default: return fail(kErrSyntax, op->position);
    }
}

SelectorException collapseArithmetic(TypedObjectPtr* node, int lt, int rt) {
    Operation* op = (*node)->operation.get();
    const bool additive = op->op == TOK_PLUS || op->op == TOK_MINUS;
    // A NULL on the left of any arithmetic operator is refused.
    if (lt == kOperandNull) return fail(kErrArithNull, op->position);
    // A null right type comes from a missing right side, as with a unary sign, or from a NULL
    // literal; only + and - accept it.
    if (rt == kOperandNull) {
        if (!additive) return fail(kErrArithNull, op->position);
        if (lt == kOperandString || lt == kOperandBoolean) return fail(kErrArith, op->position);
        return std::nullopt;
    }
    if (lt == kOperandString || lt == kOperandBoolean || rt == kOperandString || rt == kOperandBoolean)
        return fail(kErrArith, op->position);
    // Only a number on the right can be checked for division by zero or folded.
    if (rt != kOperandNumber) return std::nullopt;
    // Only a literal zero is detected; a zero computed at run time is left to the server.
    if (op->op == TOK_DIVIDE && isZeroLiteral(op->right.get())) return fail(kErrDivZero, op->position);
    // Folds only when both operands are literals.
    if (lt != kOperandNumber || !isNumericLiteral(op->left.get()) || !isNumericLiteral(op->right.get()))
        return std::nullopt;
    const int position = op->position;
    if (bothLong(op->left.get(), op->right.get())) {
        // Unsigned arithmetic wraps like the server's 64-bit integers instead of overflowing.
        const int64_t a = op->left->token->value->longValue;
        // Wrapping example: 9223372036854775807 + 1 folds to -9223372036854775808.
        const int64_t b = op->right->token->value->longValue;
        const uint64_t ua = static_cast<uint64_t>(a);
        const uint64_t ub = static_cast<uint64_t>(b);
        int64_t result = 0;
        switch (op->op) {
            case TOK_PLUS: result = static_cast<int64_t>(ua + ub); break;
            case TOK_MINUS: result = static_cast<int64_t>(ua - ub); break;
            case TOK_MULTIPLY: result = static_cast<int64_t>(ua * ub); break;
            // Integer division truncates toward zero: 7 / 2 folds to 3, and -7 / 2 folds to -3.
            default:
                // The smallest value divided by -1 has no 64-bit quotient; it wraps to itself.
                result = (b == -1) ? static_cast<int64_t>(0 - ua) : a / b;
                break;
        }
        *node = TypedObject_createToken(
            ZarnxSelectorToken_create1(position, TOK_NUMBER_INTEGER, TypedObject_createLong(result)));
        return std::nullopt;
    }
    // If either side is a double, both are folded as doubles, so 1 / 2.0 gives 0.5.
    const double a = asDouble(op->left.get());
    const double b = asDouble(op->right.get());
    double result = 0.0;
    switch (op->op) {
        case TOK_PLUS: result = a + b; break;
        case TOK_MINUS: result = a - b; break;
        case TOK_MULTIPLY: result = a * b; break;
        default: result = a / b; break;
    }
    *node = TypedObject_createToken(
        ZarnxSelectorToken_create1(position, TOK_NUMBER_FLOAT, TypedObject_createDouble(result)));
    return std::nullopt;
}

SelectorException collapseLogical(TypedObjectPtr* node, int lt, int rt) {
    Operation* op = (*node)->operation.get();
    const int position = op->position;
    const TypedObject* left = op->left.get();
    const TypedObject* right = op->right.get();
    const bool isAnd = op->op == TOK_KEY_AND;
    // AND is decided by a FALSE, OR by a TRUE; the other literal is the neutral one.
    auto decides = [&](const TypedObject* n) { return isAnd ? isFalse(n) : isTrue(n); };
    auto neutral = [&](const TypedObject* n) { return isAnd ? isTrue(n) : isFalse(n); };
    // A deciding literal on the right settles the result before any type check; for example, "a
    // AND FALSE" folds to FALSE.
    if (decides(right)) {
        replaceWithBoolean(node, !isAnd, position);
        return std::nullopt;
    }
    // With a neutral right side, a boolean literal on the left is the result; "TRUE AND TRUE"
    // folds to TRUE.
    if (neutral(right) && isBooleanLiteral(left)) {
        replaceWithBoolean(node, isTrue(left), position);
        return std::nullopt;
    }
    // A deciding literal on the left settles it the same way; "TRUE OR x" folds to TRUE.
    if (decides(left)) {
        replaceWithBoolean(node, !isAnd, position);
        return std::nullopt;
    }
    const auto logical = [](int t) { return t == kOperandIdentifier || t == kOperandBoolean; };
    // Otherwise both sides must be identifiers or boolean-valued.
    if (!logical(lt) || !logical(rt)) return fail(kErrLogical, position);
    // A neutral literal drops out, leaving the other side: "TRUE AND a" becomes a.
    if (neutral(left)) {
        TypedObjectPtr keep = std::move(op->right);
        *node = std::move(keep);
    } else if (neutral(right)) {
        TypedObjectPtr keep = std::move(op->left);
        *node = std::move(keep);
    }
    return std::nullopt;
}

SelectorException collapse(TypedObjectPtr* node, int depth) {
    if (TypedObject_asOperation(node->get()) == nullptr) return std::nullopt;
    // Allows four levels more than building did, since the BETWEEN rewrite adds nesting.
    if (depth > kSelectorMaxDepth + 4) return fail(kErrTooDeep, positionOf(node->get()));
    if ((*node)->operation->op == TOK_KEY_BETWEEN) {
        if (auto error = rewriteBetween(node)) return error;
        // A BETWEEN with a NULL bound has become a boolean literal and needs no further folding.
        if (TypedObject_asOperation(node->get()) == nullptr) return std::nullopt;
    }
    Operation* op = (*node)->operation.get();
    // Children are folded first, so each parent sees any literals its operands reduced to.
    if (auto error = collapse(&op->left, depth + 1)) return error;
    if (auto error = collapse(&op->right, depth + 1)) return error;

    if (op->op == TOK_KEY_NOT) {
        // NOT TRUE folds to FALSE and NOT FALSE folds to TRUE; NOT over anything else is kept.
        if (isTrue(op->left.get()) || isFalse(op->left.get()))
            replaceWithBoolean(node, isFalse(op->left.get()), op->position);
        return std::nullopt;
    }
    if (op->op == TOK_KEY_IS) {
        // The left side of IS must be a plain name, not an expression.
        if (tokenType(op->left.get()) != TOK_NAME) return fail(kErrIsLeft, op->position);
        return std::nullopt;
    }
    SelectorException error;
    const int lt = operandTypeOrError(op->left.get(), &error);
    if (error) return error;
    if (op->op == TOK_KEY_IN || op->op == TOK_KEY_LIKE) {
        // The subject of IN or LIKE must be a name or a string-typed value.
        if (lt != kOperandIdentifier && lt != kOperandString)
            return fail(op->op == TOK_KEY_IN ? kErrInLeft : kErrLikeLeft, op->position);
        if (op->op == TOK_KEY_IN && (!op->right || op->right->type != OBJECT_TYPE_VECTOR))
            return fail(kErrInRight, op->position);
        return std::nullopt;
    }
    const int rt = operandTypeOrError(op->right.get(), &error);
    if (error) return error;
    switch (op->op) {
        case TOK_EQUAL:
        case TOK_NOT_EQUAL: return collapseEquality(node, lt, rt);
        case TOK_LESS:
        case TOK_LESS_THAN:
        case TOK_GREATER:
        case TOK_GREATER_THAN: return collapseOrdering(node, lt, rt);
        case TOK_PLUS:
        case TOK_MINUS:
        case TOK_MULTIPLY:
        case TOK_DIVIDE: return collapseArithmetic(node, lt, rt);
        case TOK_KEY_AND:
        case TOK_KEY_OR: return collapseLogical(node, lt, rt);
        default: return fail(kErrSyntax, op->position);
    }
}

// ---------------------------------------------------------------------------------------------
// Compiled form

struct StreamDeleter {
    // Lets unique_ptr release a stream through the stream library's own destroy call.
    void operator()(ZarnxStream* s) const { ZarnxStream_destroy(s); }
};
using StreamPtr = std::unique_ptr<ZarnxStream, StreamDeleter>;

// Each node starts with one of these tags: absent side, value, or operation.
constexpr zarn_byte kNodeAbsent = 0;
constexpr zarn_byte kNodeValue = 1;
constexpr zarn_byte kNodeOperation = 2;

// The length must fit the zarn_int that ZarnxStream_writeString takes.
bool writeText(ZarnxStream* s, const std::string& text) {
    if (text.size() > static_cast<size_t>(INT32_MAX - 16)) return false;
    return ZarnxStream_writeString(s, text.data(), static_cast<zarn_int>(text.size())) == ZARN_OK;
}

// Writes the tree in prefix order: an operation's tag, operator and flags come first, then its
// left and right operands.
SelectorException writeOperand(ZarnxStream* s, const TypedObject* node, int depth) {
    // Any failure of the stream itself reports this same error at position 0.
    const SelectorException streamFailed = fail(kErrWireEmpty, 0);
    // Allows eight levels more than building did, since folding can add nesting.
    if (depth > kSelectorMaxDepth + 8) return fail(kErrTooDeep, positionOf(node));
    if (node == nullptr) {
        if (ZarnxStream_writeByte(s, kNodeAbsent) != ZARN_OK) return streamFailed;
        return std::nullopt;
    }
    if (const Operation* op = TypedObject_asOperation(node)) {
        // Bit 0 carries NOT and bit 1 carries the BETWEEN origin.
        const zarn_byte flags = static_cast<zarn_byte>((op->not_ ? 1 : 0) | (op->between ? 2 : 0));
        if (ZarnxStream_writeByte(s, kNodeOperation) != ZARN_OK ||
            ZarnxStream_writeByte(s, static_cast<zarn_byte>(op->op)) != ZARN_OK ||
            ZarnxStream_writeByte(s, flags) != ZARN_OK)
            return streamFailed;
        if (auto error = writeOperand(s, op->left.get(), depth + 1)) return error;
        return writeOperand(s, op->right.get(), depth + 1);
    }
    if (const ZarnxSelectorToken* token = TypedObject_asToken(node)) {
        bool ok = true;
        switch (token->type) {
            case TOK_NAME:
                if (!token->value || token->value->type != OBJECT_TYPE_STRING) return fail(kErrWireValue, token->position);
                // A name is written as tag, type, flags, operand type, property id and text; each
                // number takes one byte.
                ok = ZarnxStream_writeByte(s, kNodeValue) == ZARN_OK &&
                     ZarnxStream_writeByte(s, static_cast<zarn_byte>(token->type)) == ZARN_OK &&
                     ZarnxStream_writeByte(s, static_cast<zarn_byte>(token->flags)) == ZARN_OK &&
                     ZarnxStream_writeByte(s, static_cast<zarn_byte>(token->operandType)) == ZARN_OK &&
                     ZarnxStream_writeByte(s, static_cast<zarn_byte>(token->propertyId)) == ZARN_OK &&
                     writeText(s, token->value->text);
                break;
            case TOK_STRING: {
                if (!token->value || token->value->type != OBJECT_TYPE_STRING) return fail(kErrWireValue, token->position);
                // The escape index follows the text only when the flag is set.
                const bool escaped = (token->flags & kTokenFlagEscapeIndex) != 0;
                // The index travels as 16 bits; a larger one would point the server at the wrong character.
                if (escaped && (token->escapeIndex < 0 || token->escapeIndex > INT16_MAX))
                    return fail(kErrWireValue, token->position);
                // A string literal is written as tag, type, flags and text, plus a 16-bit escape
                // index when the escape flag is set.
                ok = ZarnxStream_writeByte(s, kNodeValue) == ZARN_OK &&
                     ZarnxStream_writeByte(s, static_cast<zarn_byte>(token->type)) == ZARN_OK &&
                     ZarnxStream_writeByte(s, static_cast<zarn_byte>(token->flags)) == ZARN_OK &&
                     writeText(s, token->value->text) &&
                     (!escaped || ZarnxStream_writeShort(s, static_cast<zarn_short>(token->escapeIndex)) == ZARN_OK);
                break;
            }
            case TOK_NUMBER_INTEGER:
                if (!token->value || token->value->type != OBJECT_TYPE_LONG) return fail(kErrWireValue, token->position);
                // An integer is written as tag and type followed by its full 64-bit value.
                ok = ZarnxStream_writeByte(s, kNodeValue) == ZARN_OK &&
                     ZarnxStream_writeByte(s, static_cast<zarn_byte>(token->type)) == ZARN_OK &&
                     ZarnxStream_writeLong(s, token->value->longValue) == ZARN_OK;
                break;
            case TOK_NUMBER_FLOAT:
                if (!token->value || token->value->type != OBJECT_TYPE_DOUBLE) return fail(kErrWireValue, token->position);
                ok = ZarnxStream_writeByte(s, kNodeValue) == ZARN_OK &&
                     ZarnxStream_writeByte(s, static_cast<zarn_byte>(token->type)) == ZARN_OK &&
                     ZarnxStream_writeDouble(s, token->value->doubleValue) == ZARN_OK;
                break;
            case TOK_KEY_NULL:
            case TOK_KEY_TRUE:
            case TOK_KEY_FALSE:
                // NULL, TRUE and FALSE carry no value beyond their type.
                ok = ZarnxStream_writeByte(s, kNodeValue) == ZARN_OK &&
                     ZarnxStream_writeByte(s, static_cast<zarn_byte>(token->type)) == ZARN_OK;
                break;
            default: return fail(kErrWireToken, token->position);
        }
        if (!ok) return streamFailed;
        return std::nullopt;
    }
    // Only an IN list is still a vector at this point; it is written as a count followed by the
    // strings.
    if (node->type == OBJECT_TYPE_VECTOR) {
        if (ZarnxStream_writeByte(s, kNodeValue) != ZARN_OK ||
            ZarnxStream_writeByte(s, static_cast<zarn_byte>(TOK_IN_ARRAY)) != ZARN_OK ||
            ZarnxStream_writeVarLong(s, static_cast<zarn_long>(node->vector.size())) != ZARN_OK)
            return streamFailed;
        for (const TypedObjectPtr& element : node->vector) {
            // Every element must be a string literal; processInList has already removed the
            // commas.
            if (!isStringLiteral(element.get())) return fail(kErrWireObject, positionOf(element.get()));
            if (!writeText(s, element->token->value->text)) return streamFailed;
        }
        return std::nullopt;
    }
    return fail(kErrWireValue, 0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public to the library

Exception Exception_create(const char* reason, int position) { return Exception{reason, position}; }

// Builds the header table ahead of time and reports memory exhaustion as a status instead of an
// exception.
zarn_status Selector_initParser() {
    try {
        (void)propsMap();
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

// There is nothing to release: the header table is a function-local static that lives until the
// program exits.
void Selector_destroyParser() {}

SelectorException Selector_create(const char* text, SelectorPtr* selector) {
    if (selector == nullptr) return fail(kErrSyntax, 0);
    // Cleared first, so *selector stays null on every failure.
    selector->reset();
    auto sel = std::make_unique<Selector>();
    if (text != nullptr) {
        std::string_view view(text);
        size_t first = 0;
        while (first < view.size() && isSpace(view[first])) ++first;
        // Leading and trailing white space are trimmed before scanning, so error positions count
        // from the first character that is not white space.
        size_t last = view.size();
        while (last > first && isSpace(view[last - 1])) --last;
        sel->selchars.assign(view.substr(first, last - first));
    }
    // The length must fit an int, because positions are stored as int.
    if (sel->selchars.size() > static_cast<size_t>(INT32_MAX - 16)) return fail(kErrSyntax, 0);
    sel->length = static_cast<int>(sel->selchars.size());
    // Reserves room in the scratch buffer for typical string literals, so short ones do not
    // reallocate.
    sel->charbuf.reserve(48);
    Scanner scanner(*sel);
    // On failure the partly built selector is freed here.
    if (auto error = scanner.run()) return error;
    *selector = std::move(sel);
    return std::nullopt;
}

SelectorException Selector_buildTree(Selector* selector) {
    if (selector == nullptr) return fail(kErrSyntax, 0);
    selector->expressionTree.reset();
    if (!selector->root) return std::nullopt;
    // The tokens are moved out and the root discarded, so the selector no longer holds its scanned
    // tokens after this call.
    TypedVector tokens = std::move(selector->root->token->value->vector);
    selector->root.reset();

    if (auto error = processParenthesis(tokens)) return error;
    // Any ')' still in the top list had no matching '('.
    for (const TypedObjectPtr& element : tokens)
        if (tokenType(element.get()) == TOK_END) return fail(kErrUnbalanced, positionOf(element.get()));
    // Strips parentheses around the whole text, so "((a = 1))" is built like "a = 1".
    while (tokens.size() == 1 && isGroup(tokens[0].get())) {
        TypedVector inner = std::move(groupVector(tokens[0].get()));
        tokens = std::move(inner);
    }
    // For example, "()" leaves no tokens and gives no tree; that is not an error.
    if (tokens.empty()) return std::nullopt;

    if (auto error = processVector(tokens, 0)) return error;
    lift(tokens);

    TypedObjectPtr tree;
    // A lone element: an operation built by IS, IN or LIKE is kept as is, and a lone token such as
    // a name becomes token = TRUE.
    if (tokens.size() == 1) {
        tree = std::move(tokens[0]);
        if (tree->type == OBJECT_TYPE_TOKEN) {
            const int position = positionOf(tree.get());
            tree = makeOperation(Operation_create1(TOK_EQUAL, std::move(tree), makeToken(position, TOK_KEY_TRUE), position));
        }
    } else {
        if (auto error = split(tokens, 0, &tree)) return error;
        // A list that split could not cut, such as "a + b", is not a condition.
        if (!tree) return fail(kErrSyntax, positionOf(tokens[0].get()));
    }
    Operation* top = TypedObject_asOperation(tree.get());
    if (top == nullptr) return fail(kErrSyntax, positionOf(tree.get()));
    if (auto error = processOperation(top, 0)) return error;

    // Folding may shrink the tree to a single token.
    if (auto error = collapseOperation(&tree)) return error;
    // For example, "a AND TRUE" folds to the name a, which is rebuilt as a = TRUE. A bare literal
    // other than TRUE or FALSE is refused.
    if (const ZarnxSelectorToken* token = TypedObject_asToken(tree.get())) {
        if (token->type == TOK_NAME) {
            const int position = token->position;
            tree = makeOperation(Operation_create1(TOK_EQUAL, std::move(tree), makeToken(position, TOK_KEY_TRUE), position));
        } else if (token->type != TOK_KEY_TRUE && token->type != TOK_KEY_FALSE) {
            return fail(kErrSyntax, token->position);
        }
    } else if (tree->type != OBJECT_TYPE_OPERATION) {
        return fail(kErrSyntax, 0);
    }
    selector->expressionTree = std::move(tree);
    return std::nullopt;
}

SelectorException Selector_getWire(Selector* selector, ZarnxStream** stream) {
    if (stream == nullptr) return fail(kErrWireEmpty, 0);
    *stream = nullptr;
    // A selector without a tree yields no stream and no error.
    if (selector == nullptr || !selector->expressionTree) return std::nullopt;
    ZarnxStream* raw = nullptr;
    if (ZarnxStream_create(&raw) != ZARN_OK || raw == nullptr) return fail(kErrWireEmpty, 0);
    StreamPtr s(raw);
    // Reserves a 4-byte slot for the length of what follows.
    if (ZarnxStream_writeInt(s.get(), 0) != ZARN_OK) return fail(kErrWireEmpty, 0);
    if (auto error = writeOperand(s.get(), selector->expressionTree.get(), 0)) return error;
    const zarn_int end = ZarnxStream_getPosition(s.get());
    // Only the 4-byte placeholder was written, so there is no expression.
    if (end <= 4) return fail(kErrWireEmpty, 0);
    // Backpatches the slot, then returns to the end. For example, a tree of just TRUE writes 2
    // bytes, so end is 6 and the header holds 2.
    if (ZarnxStream_setPosition(s.get(), 0) != ZARN_OK || ZarnxStream_writeInt(s.get(), end - 4) != ZARN_OK ||
        ZarnxStream_setPosition(s.get(), end) != ZARN_OK)
        return fail(kErrWireEmpty, 0);
    *stream = s.release();
    return std::nullopt;
}

// Gives TOK_EXPRESSION for an operation, the token type for a constant TRUE or FALSE, and 0 for no
// tree.
int Selector_getSelectorExpressionType(const Selector* selector) {
    if (selector == nullptr || !selector->expressionTree) return 0;
    const TypedObject* tree = selector->expressionTree.get();
    if (tree->type == OBJECT_TYPE_OPERATION) return TOK_EXPRESSION;
    const ZarnxTokenType t = tokenType(tree);
    return (t == TOK_KEY_TRUE || t == TOK_KEY_FALSE) ? t : 0;
}

void Selector_destroy(SelectorPtr selector) { selector.reset(); }

SelectorException collapseOperation(TypedObjectPtr* node) {
    if (node == nullptr) return fail(kErrSyntax, 0);
    return collapse(node, 0);
}

// Sets kOperandNull before anything else, so a null node, such as a missing right side, reports as
// null with no error.
SelectorException getOperandType(const TypedObject* node, int* operandType) {
    *operandType = kOperandNull;
    if (node == nullptr) return std::nullopt;
    if (const ZarnxSelectorToken* token = TypedObject_asToken(node)) {
        switch (token->type) {
            // A name found in the header table carries that field's type; any other name is an
            // identifier.
            case TOK_NAME: *operandType = token->operandType != 0 ? token->operandType : kOperandIdentifier; return std::nullopt;
            case TOK_STRING: *operandType = kOperandString; return std::nullopt;
            case TOK_NUMBER_INTEGER:
            case TOK_NUMBER_FLOAT: *operandType = kOperandNumber; return std::nullopt;
            case TOK_KEY_TRUE:
            case TOK_KEY_FALSE: *operandType = kOperandBoolean; return std::nullopt;
            case TOK_KEY_NULL: *operandType = kOperandNull; return std::nullopt;
            default: return fail(kErrSyntax, token->position);
        }
    }
    if (const Operation* op = TypedObject_asOperation(node)) {
        switch (op->op) {
            case TOK_PLUS:
            case TOK_MINUS:
            case TOK_MULTIPLY:
            case TOK_DIVIDE: *operandType = kOperandArithmetic; return std::nullopt;
            case TOK_EQUAL:
            case TOK_NOT_EQUAL:
            case TOK_LESS:
            case TOK_LESS_THAN:
            case TOK_GREATER:
            case TOK_GREATER_THAN:
            case TOK_KEY_AND:
            case TOK_KEY_OR:
            case TOK_KEY_NOT:
            case TOK_KEY_IS:
            case TOK_KEY_IN:
            case TOK_KEY_BETWEEN:
            // Every comparison and logical operation yields a boolean.
            case TOK_KEY_LIKE: *operandType = kOperandBoolean; return std::nullopt;
            default: return fail(kErrSyntax, op->position);
        }
    }
    return fail(kErrSyntax, 0);
}

// Returns -1 unless both are string literals; the comparison is by exact bytes.
int compareStrings(const TypedObject* a, const TypedObject* b) {
    if (!isStringLiteral(a) || !isStringLiteral(b)) return -1;
    return a->token->value->text == b->token->value->text ? 1 : 0;
}

int is_equal(const TypedObject* a, const TypedObject* b) {
    if (!isNumericLiteral(a) || !isNumericLiteral(b)) return -1;
    // Two longs are compared exactly. Otherwise both are widened to double, so 1 = 1.0 gives 1.
    if (bothLong(a, b)) return a->token->value->longValue == b->token->value->longValue ? 1 : 0;
    const double x = asDouble(a);
    const double y = asDouble(b);
    // NaN equals nothing, itself included.
    if (std::isnan(x) || std::isnan(y)) return 0;
    return (!(x < y) && !(x > y)) ? 1 : 0;
}

int compare(ZarnxTokenType op, const TypedObject* a, const TypedObject* b) {
    // Returns -1 for non-literals or an operator that is not an ordering; the caller then leaves
    // the comparison unfolded.
    if (!isNumericLiteral(a) || !isNumericLiteral(b)) return -1;
    bool result = false;
    if (bothLong(a, b)) {
        const int64_t x = a->token->value->longValue;
        const int64_t y = b->token->value->longValue;
        switch (op) {
            case TOK_LESS: result = x < y; break;
            case TOK_LESS_THAN: result = x <= y; break;
            case TOK_GREATER: result = x > y; break;
            case TOK_GREATER_THAN: result = x >= y; break;
            default: return -1;
        }
    } else {
        const double x = asDouble(a);
        const double y = asDouble(b);
        switch (op) {
            case TOK_LESS: result = x < y; break;
            case TOK_LESS_THAN: result = x <= y; break;
            case TOK_GREATER: result = x > y; break;
            case TOK_GREATER_THAN: result = x >= y; break;
            default: return -1;
        }
    }
    return result ? 1 : 0;
}

// A null or empty text compiles to no bytes with ZARN_OK. Text made only of white space also ends
// with no bytes, since it yields no tree and no stream.
zarn_status Selector_compile(const char* text, std::vector<uint8_t>* selbytes, std::string* reason, int* position) {
    if (selbytes == nullptr) return ZARN_INVALID_ARG;
    selbytes->clear();
    if (reason != nullptr) reason->clear();
    if (position != nullptr) *position = 0;
    if (text == nullptr || *text == '\0') return ZARN_OK;
    try {
        SelectorPtr selector;
        SelectorException error = Selector_create(text, &selector);
        ZarnxStream* raw = nullptr;
        // Each stage runs only while no error has occurred; the first error wins.
        if (!error) error = Selector_buildTree(selector.get());
        if (!error) error = Selector_getWire(selector.get(), &raw);
        // Owns the stream in every path, so it is destroyed on error as well as after copying.
        StreamPtr stream(raw);
        if (error) {
            _zarnLocalErrorString_Write("Selector_compile", "%s", error->reason);
            if (reason != nullptr) *reason = error->reason;
            // The position is the one stored in the exception: offset + 1 for scanner errors, the
            // token's offset for errors found while building the tree.
            if (position != nullptr) *position = error->position;
            return ZARN_INVALID_SELECTOR;
        }
        // A null stream means no tree, so selbytes stays empty.
        if (stream) {
            const zarn_int length = ZarnxStream_getPosition(stream.get());
            const zarn_ubyte* data = ZarnxStream_getData(stream.get());
            if (data == nullptr || length <= 0) {
                _zarnLocalErrorString_Write("Selector_compile", "%s", kErrWireEmpty);
                if (reason != nullptr) *reason = kErrWireEmpty;
                return ZARN_INVALID_SELECTOR;
            }
            // The copied bytes include the 4-byte length header written by Selector_getWire.
            selbytes->assign(data, data + length);
        }
    } catch (const std::bad_alloc&) {
        // Cleared so a failure never leaves partial output behind.
        selbytes->clear();
        _zarnLocalErrorStack_Add("Selector_compile");
        return ZARN_NO_MEMORY;
    }
    return ZARN_OK;
}

}  // namespace qen
