// Selector tokens: the token kinds (also the operator codes of the compiled selector), the token
// record the scanner produces, and the grouping of parenthesised token runs. Used by the selector
// parser (selparse) and by whoever decodes compiled selectors.
#pragma once

#include <memory>

#include "selobj.hpp"

namespace qen {

// Values are fixed: they travel as the operator and value codes of the compiled form.
enum ZarnxTokenType : int {
    TOK_ZERO = 0,
    TOK_NAME = 1,
    TOK_STRING = 2,
    TOK_NUMBER_INTEGER = 3,
    TOK_NUMBER_FLOAT = 4,
    TOK_COMMA = 5,
    TOK_EQUAL = 6,
    TOK_NOT_EQUAL = 7,
    TOK_BEGIN = 8,
    TOK_END = 9,
    TOK_LESS = 10,
    TOK_LESS_THAN = 11,
    TOK_GREATER = 12,
    TOK_GREATER_THAN = 13,
    TOK_PLUS = 14,
    TOK_MINUS = 15,
    TOK_MULTIPLY = 16,
    TOK_DIVIDE = 17,
    TOK_EXPRESSION = 22,
    TOK_IN_ARRAY = 23,
    TOK_KEY_NULL = 30,
    TOK_KEY_TRUE = 31,
    TOK_KEY_FALSE = 32,
    TOK_KEY_UNKNOWN = 33,
    TOK_KEY_AND = 40,
    TOK_KEY_OR = 41,
    TOK_KEY_NOT = 42,
    TOK_KEY_IS = 43,
    TOK_KEY_IN = 44,
    TOK_KEY_BETWEEN = 45,
    TOK_KEY_LIKE = 46,
    TOK_KEY_ESCAPE = 47,
};

// Token flag bits.
inline constexpr int kTokenFlagHasText = 1;      // identifiers and string literals carry their text
inline constexpr int kTokenFlagEscapeIndex = 4;  // escapeIndex is valid

// Operand types of selector nodes (see getOperandType in selparse).
inline constexpr int kOperandIdentifier = 1;
inline constexpr int kOperandString = 2;
inline constexpr int kOperandArithmetic = 3;
inline constexpr int kOperandBoolean = 4;
inline constexpr int kOperandNumber = 5;
inline constexpr int kOperandNull = 6;

// One scanned token (or a group of tokens when type is TOK_EXPRESSION).
struct ZarnxSelectorToken {
    int position = 0;  // index of the first character in the trimmed selector
    ZarnxTokenType type = TOK_ZERO;
    int flags = 0;
    int operandType = 0;  // header identifiers only
    int propertyId = 0;   // header identifiers only
    TypedObjectPtr value;
    int escapeIndex = -1;
};

using SelectorTokenPtr = std::unique_ptr<ZarnxSelectorToken>;

// Constructors; all leave escapeIndex at -1.
SelectorTokenPtr ZarnxSelectorToken_create();
SelectorTokenPtr ZarnxSelectorToken_create0(int position, ZarnxTokenType type);
SelectorTokenPtr ZarnxSelectorToken_create1(int position, ZarnxTokenType type, TypedObjectPtr value);
SelectorTokenPtr ZarnxSelectorToken_create2(int position, ZarnxTokenType type, TypedObjectPtr value,
                                            int flags);
SelectorTokenPtr ZarnxSelectorToken_create3(ZarnxTokenType type);
SelectorTokenPtr ZarnxSelectorToken_create4(ZarnxTokenType type, TypedObjectPtr value);
SelectorTokenPtr ZarnxSelectorToken_create5(ZarnxTokenType type, TypedObjectPtr value, int flags);

// Marks `token` as the header field `propertyId` of the given operand type.
void ZarnxSelectorToken_setIdentifierType(ZarnxSelectorToken* token, int propertyId, int operandType);

}  // namespace qen
