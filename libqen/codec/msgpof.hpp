// The typed value record: one message property, map field, stream element or control field.
// Created by the wire reader (qenstrm) and by the message and body kinds (msg, mmsg, smsg ...).
// Records come from a shared pool when pools are on; the pool locks itself.
#pragma once

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct Msg;

// Type codes of typed values on the wire.
enum : zarn_byte {
    kPofNull = 0,
    kPofBoolean = 1,
    kPofByte = 2,
    kPofWchar = 3,
    kPofShort = 4,
    kPofInt = 5,
    kPofLong = 6,
    kPofFloat = 7,
    kPofDouble = 8,
    kPofString = 9,
    kPofBytes = 10,
    kPofMapMsg = 11,
    kPofShortArray = 12,
    kPofIntArray = 13,
    kPofLongArray = 14,
    kPofFloatArray = 15,
    kPofDoubleArray = 16,
    kPofVarLong = 17,
    kPofStreamMsg = 18,
    kPofLastType = 18,
};

// `wireFlags` bits: the memory lives in a received wire buffer and is not freed with the record.
inline constexpr zarn_ubyte kPofWireName = 0x01;
inline constexpr zarn_ubyte kPofWireValue = 0x02;

// The value of a typed value record; which member is live follows `type`.
union zarn_data {
    zarn_bool boolValue;
    zarn_byte byteValue;
    zarn_short shortValue;
    zarn_wchar wcharValue;
    zarn_int intValue;
    zarn_long longValue;
    zarn_float floatValue;
    zarn_double doubleValue;
    char* utf8Value;
    zarn_ubyte* bytesValue;
    Msg* msgValue;
    void* arrayValue;
};

// One typed value. Owns `name` unless kPofWireName is set, and its string, bytes, array or
// nested message unless kPofWireValue is set or `dataIsReferenced` (caller's bytes).
struct MsgPOF {
    char* name;
    zarn_int nameLen;      // strlen(name) + 1, 0 for an unnamed record
    zarn_byte type;
    zarn_data data;
    zarn_int dataSize;     // string length with its zero, byte count, or array element count
    bool dataIsReferenced;
    char* asString;        // cached text form, heap; freed with the record
    zarn_ubyte wireFlags;
    void* block;           // pool block, or null for a singly allocated record
};
using MsgPOFRec = MsgPOF;

// New record of `type` named `name`: a heap copy when `makeCopy`, else the record takes `name`
// as given (the caller sets kPofWireName when it points into wire data). Value zeroed.
// ZARN_INVALID_ARG for a null out-pointer, ZARN_NO_MEMORY on allocation failure.
zarn_status _zarnMsgPOF_createEx(MsgPOF** propOrField, const char* name, zarn_byte type,
                                 zarn_bool makeCopy);

// Frees what the record owns (see MsgPOF) and the record. Null: nothing.
void _zarnMsgPOF_destroyEx(MsgPOF* propOrField);

// Frees the value the record owns and sets it to null (type 0), keeping the name.
void _zarnMsgPOF_clearValue(MsgPOF* propOrField);

// Number of wire references held by the record (bits 0 and 1 of wireFlags): 0, 1 or 2.
zarn_int _zarnMsgPOF_wireRefCount(const MsgPOF* propOrField);

// Records made in a row for one owner (the properties read from a received message) come from
// shared blocks of a few dozen records, one allocation each, instead of one allocation (or one
// locked pool round trip) apiece. Each record holds a use of its block and the block goes with its
// last record, so a record may outlive the source and the map it was put in. Only with pools on;
// without them the source hands out nothing and records are allocated singly.
// Thread: one at a time, the owner's (a message's records are used by its single user).
class PofRecordSource {
public:
    PofRecordSource() = default;
    PofRecordSource(const PofRecordSource&) = delete;
    PofRecordSource& operator=(const PofRecordSource&) = delete;
    ~PofRecordSource();

    // As _zarnMsgPOF_createEx without copy: a record named `name` (taken as given; `nameLen` is
    // its strlen + 1, or 0 for a null name) from the current block. ZARN_NO_MEMORY when no block
    // can be had (pools off included): the caller then uses _zarnMsgPOF_createEx.
    zarn_status create(MsgPOF** propOrField, const char* name, zarn_int nameLen, zarn_byte type);

    struct Block;  // defined in msgpof.cpp

private:
    Block* current_ = nullptr;
};

// The shared pool of records (`poolSize` chunks per block, 0 = 100; `maxBlocks` 0 = no limit).
zarn_status _zarnMsgPOF_createPool(zarn_int poolSize, zarn_int maxBlocks);
void _zarnMsgPOF_destroyPool();

}  // namespace qen
