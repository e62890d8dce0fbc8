// Selector tokens: constructors and small queries used by the selector scanner and tree builder.
#include "seltok.hpp"

namespace qen {

// Every token starts from the struct's defaults: position 0, TOK_ZERO, no flags, no value and
// escapeIndex -1.
SelectorTokenPtr ZarnxSelectorToken_create() { return std::make_unique<ZarnxSelectorToken>(); }

// Each longer constructor builds on the shorter one. create2 runs create1, which runs create0,
// which runs create, and each sets only its own extra fields.
SelectorTokenPtr ZarnxSelectorToken_create0(int position, ZarnxTokenType type) {
    auto token = ZarnxSelectorToken_create();
    token->position = position;
    token->type = type;
    return token;
}

SelectorTokenPtr ZarnxSelectorToken_create1(int position, ZarnxTokenType type, TypedObjectPtr value) {
    auto token = ZarnxSelectorToken_create0(position, type);
    token->value = std::move(value);
    return token;
}

SelectorTokenPtr ZarnxSelectorToken_create2(int position, ZarnxTokenType type, TypedObjectPtr value,
                                            int flags) {
    auto token = ZarnxSelectorToken_create1(position, type, std::move(value));
    token->flags = flags;
    return token;
}

// create3 to create5 are create0 to create2 with the position fixed at 0.
SelectorTokenPtr ZarnxSelectorToken_create3(ZarnxTokenType type) { return ZarnxSelectorToken_create0(0, type); }

SelectorTokenPtr ZarnxSelectorToken_create4(ZarnxTokenType type, TypedObjectPtr value) {
    return ZarnxSelectorToken_create1(0, type, std::move(value));
}

SelectorTokenPtr ZarnxSelectorToken_create5(ZarnxTokenType type, TypedObjectPtr value, int flags) {
    return ZarnxSelectorToken_create2(0, type, std::move(value), flags);
}

void ZarnxSelectorToken_setIdentifierType(ZarnxSelectorToken* token, int propertyId, int operandType) {
    // A null token is ignored rather than reported.
    if (token == nullptr) return;
    token->propertyId = propertyId;
    token->operandType = operandType;
}

}  // namespace qen
