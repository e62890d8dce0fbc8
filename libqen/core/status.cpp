// Status texts: one constant table indexed by the code; codes without text read "Unknown error code".
#include <array>

#include "zarn/status.h"

namespace qen {
namespace {

// Each index is a status code and holds that code's text. The lambda runs at compile time, and
// every slot it leaves unset stays null from the value-initialised array. Index 25, 26 and 29 are
// such gaps. zarnStatus_GetText turns every null slot into "Unknown error code".
constexpr std::array<const char*, 256> kStatusText = [] {
    // The braces make all 256 pointers null. That is what lets the lookup tell an unassigned code
    // from a real text.
    std::array<const char*, 256> t{};
    t[0] = "OK";
    t[1] = "Illegal state";
    t[2] = "Invalid client ID";
    t[3] = "Invalid destination";
    t[4] = "Invalid selector";
    t[5] = "Exception";
    t[6] = "Security exception";
    t[7] = "Message EOF";
    t[8] = "Invalid message format";
    t[9] = "Message not readable";
    t[10] = "Message not writable";
    t[11] = "Server not connected";
    t[12] = "Version mismatch";
    t[13] = "Subject collision";
    t[14] = "Invalid server";
    t[15] = "Invalid Protocol";
    t[16] = "Protocol unsupported";
    t[17] = "Invalid hostname";
    t[18] = "Invalid port";
    t[19] = "No memory";
    t[20] = "Invalid argument";
    t[21] = "Server limit";
    t[22] = "Duplicate message detected";
    t[23] = "Disconnected from the server";
    t[24] = "Reconnecting to the server";
    t[27] = "Not permitted";
    t[28] = "Server reconnected";
    t[30] = "Invalid name";
    t[31] = "Invalid type";
    t[32] = "Invalid size";
    t[33] = "Invalid count";
    t[35] = "Not found";
    t[36] = "ID in use";
    t[37] = "ID conflict";
    t[38] = "Conversion failed";
    t[42] = "Invalid message";
    t[43] = "Invalid field";
    t[44] = "Invalid instance";
    t[45] = "Corrupt message";
    t[47] = "Producer Failed";
    t[50] = "Timeout";
    t[51] = "Function interrupted";
    t[52] = "Destination limit exceeded";
    t[53] = "Memory limit exceeded";
    t[54] = "User interrupt";
    t[64] = "Invalid time interval";
    t[65] = "Invalid IO source";
    t[67] = "File descriptor limit";
    t[68] = "OS error";
    t[69] = "Would block";
    t[70] = "Insufficient buffer";
    t[71] = "EOF";
    t[72] = "Invalid file";
    t[73] = "File not found";
    t[74] = "IO failed";
    t[80] = "Not file owner";
    t[91] = "Already exists";
    t[100] = "Invalid connection";
    t[101] = "Invalid session";
    t[102] = "Invalid consumer";
    t[103] = "Invalid producer";
    t[104] = "Invalid user";
    t[105] = "Invalid group";
    t[106] = "Transaction failed";
    t[107] = "Transaction rollback";
    t[108] = "Transient transaction failure, retry commit";
    t[109] = "Invalid xa resource";
    t[110] = "FT server lacks transaction";
    t[120] = "LDAP error";
    t[121] = "Proxy authentication required";
    t[150] = "Invalid certificate";
    t[151] = "Invalid certificate: certificate not yet valid";
    t[152] = "Invalid certificate: certificate expired";
    t[153] = "Invalid certificate data or password";
    t[154] = "Algorithm error";
    t[155] = "TLS error";
    t[156] = "Invalid private key or password";
    t[157] = "Invalid encoding";
    t[158] = "Not enough random data";
    t[200] = "Not initialized";
    t[201] = "Initialization failed";
    t[202] = "Conflicting arguments";
    t[210] = "Service not found";
    t[211] = "Invalid callback";
    t[212] = "Invalid queue";
    t[213] = "Invalid event";
    t[214] = "Invalid subject";
    t[215] = "Invalid dispatcher";
    t[230] = "JVM Error: exception thrown by java code";
    t[231] = "JVM Error: unknown error";
    t[232] = "JVM Error: thread detached from the VM";
    t[233] = "JVM Error: JNI version error";
    t[235] = "JVM Error: VM already created";
    t[236] = "JVM Error: invalid arguments";
    // 255 is the last index, so 256 slots cover every value 0..255 and any code in that range
    // indexes directly, without a search.
    t[255] = "Not implemented";
    return t;
}();

}  // namespace
}  // namespace qen

extern "C" ZARN_API const char* zarnStatus_GetText(zarn_status status) {
    // The status is widened to int before the range test, so a negative or oversized value is
    // rejected before it can index the table. For example, -1, 300 and 25 (in range but unset) all
    // read "Unknown error code", while 19 reads "No memory".
    const int code = static_cast<int>(status);
    if (code < 0 || code > 255 || qen::kStatusText[code] == nullptr) return "Unknown error code";
    // The returned pointer is a string literal from the constant table, so the caller never frees
    // it and it stays valid for the whole process.
    return qen::kStatusText[code];
}
