// The wire stream: a growable big-endian byte stream over a counted buffer, with the primitives,
// strings, destinations, typed values, nested messages, compressed blocks and frame header of the
// wire format. Writers (message layout, control requests) own their buffer; parser streams borrow
// received bytes and become owned copies at their first write. One user at a time; no locks here
// (the record pool locks itself).
#pragma once

#include "zarn/status.h"
#include "zarn/types.h"

#include "buf.hpp"
#include "msgpof.hpp"
#include "protocol.hpp"

namespace qen {

struct Buf;
struct Destination;

struct Stream {
    Buf* buffer;        // the bytes; borrowed data in a parser stream
    zarn_ubyte* curptr; // read/write position inside buffer->data
    zarn_int buflen;    // end of readable data, or writable limit
    zarn_ubyte* _mark;  // position restored by _zarnStream_reset
    bool parser;        // borrowed wire data: the first write makes a private copy
    void* block;        // pool block, or null
};


// ---- creation and life cycle -------------------------------------------------------------------

// Writable stream over a fresh buffer of `size` bytes (size < 1: ZARN_INVALID_ARG).
zarn_status _zarnStream_create(Stream** s, zarn_int size);
// Parser stream over `data` (borrowed, not copied; len >= 0). Data may be null when len is 0.
zarn_status _zarnStream_createParser(Stream** s, const void* data, zarn_int len);
// Writable stream holding a copy of `bytes`, position 0, buflen = len.
zarn_status _zarnStream_createFromBytes(Stream** s, const void* bytes, zarn_int len);
// New writable stream sized to the room left in `stream` (buflen - position, at least 1 byte;
// `size` reports the room left); a null `stream` fails with ZARN_INVALID_ARG.
zarn_status _zarnStream_smartCreate(Stream** destStream, const Stream* stream);
zarn_status _zarnStream_smartCreateEx(Stream** destStream, const Stream* stream, zarn_int* size);
// Releases the buffer (borrowed data is detached first, never freed) and the record. Null: nothing.
void _zarnStream_destroy(Stream* s);

// Parser streams only (else ZARN_ILLEGAL_STATE): new borrowed data, position and mark at start.
zarn_status _zarnStream_setParserData(Stream* s, const void* data, zarn_int len);
// Hands `len` bytes to the stream, position and mark at start, buflen = len. A writer takes over
// heap `data` (malloc-compatible) and frees its old data; a parser keeps borrowing (as
// _zarnStream_setParserData), the caller still owning `data`.
zarn_status _zarnStream_attachData(Stream* s, void* data, zarn_int len);
// Hands the buffer's data to the caller (who frees it); the stream is left empty. Parser streams
// are refused with ZARN_ILLEGAL_STATE.
zarn_status _zarnStream_detachData(Stream* s, zarn_ubyte** data);

zarn_status _zarnStream_getBuffer(const Stream* s, zarn_ubyte** data);
// Heap copy of bytes 0 up to the position (caller frees), or null.
zarn_ubyte* _zarnStream_getCopyData(const Stream* s);

// ---- position ----------------------------------------------------------------------------------

// Bytes from the start; 0 for null. Inline: the readers ask at every field.
inline zarn_int _zarnStream_getPosition(const Stream* s) {
    return s != nullptr && s->buffer != nullptr ? static_cast<zarn_int>(s->curptr - s->buffer->data) : 0;
}
// buflen - position (>= 0); 0 for null. A position moved past the logical end leaves nothing.
inline zarn_int _zarnStream_getRemaining(const Stream* s) {
    const zarn_int left = s != nullptr ? s->buflen - _zarnStream_getPosition(s) : 0;
    return left > 0 ? left : 0;
}
zarn_int _zarnStream_skip(Stream* s, zarn_int n);    // returns the count skipped
zarn_status _zarnStream_skipHeader(Stream* s, zarn_int* bytesSkipped);
zarn_status _zarnStream_skipLength(Stream* s, zarn_int lengthSize, zarn_int* result);
zarn_status _zarnStream_skipWrite(Stream* s, zarn_int n);
zarn_status _zarnStream_reset(Stream* s);
zarn_status _zarnStream_mark(Stream* s);             // mark := position
zarn_status _zarnStream_startReading(Stream* s);
zarn_status _zarnStream_startWriting(Stream* s);
zarn_status _zarnStream_setPosition(Stream* s, zarn_int pos);
zarn_status _zarnStream_setBuflen(Stream* s, zarn_int n);
// Growth step: makes room for n more bytes at the position (and an owned copy of a parser's data).
zarn_status _zarnStream_ensure(Stream* s, zarn_int n);

// ---- writing -----------------------------------------------------------------------------------

zarn_status _zarnStream_writeByte(Stream* s, zarn_byte value);
zarn_status _zarnStream_writeBoolean(Stream* s, zarn_bool value);
zarn_status _zarnStream_writeChar(Stream* s, zarn_wchar value);
zarn_status _zarnStream_writeShort(Stream* s, zarn_short value);
zarn_status _zarnStream_writeInt(Stream* s, zarn_int value);
zarn_status _zarnStream_writeLong(Stream* s, zarn_long value);
zarn_status _zarnStream_writeFloat(Stream* s, zarn_float value);
zarn_status _zarnStream_writeDouble(Stream* s, zarn_double value);
zarn_status _zarnStream_writeVarLong(Stream* s, zarn_long value);
zarn_status _zarnStream_writeTypedLong(Stream* s, zarn_long value);
// 4 bytes at `pos` without moving; pos < 0 or pos + 3 >= buflen is ZARN_EXCEPTION.
zarn_status _zarnStream_writeIntAt(Stream* s, zarn_int pos, zarn_int value);
zarn_status _zarnStream_write(Stream* s, const void* bytes, zarn_int n);
// Bytes form; a null pointer writes the count -1.
zarn_status _zarnStream_writeBytes(Stream* s, const void* bytes, zarn_int n);
// Counted string; null writes L = 0.
zarn_status _zarnStream_writeString(Stream* s, const char* str);
// Counted string of `length` bytes (zero added), or with `subject` a subject element
// (length >= 128: ZARN_INVALID_DESTINATION).
zarn_status _zarnStream_encodeBytes(Stream* s, const char* value, zarn_int length, zarn_bool subject);
// Short UTF text: 2-byte length then the bytes; over 65535 bytes is ZARN_INVALID_SIZE.
zarn_status _zarnStream_writeUTF(Stream* s, const char* str);
// Destination form: 0 for null, else the type byte and the subject.
zarn_status _zarnStream_writeDestination(Stream* s, const Destination* dest);
// Subject of `name` (null: the 2-byte zero).
zarn_status _writeKelSubject(Stream* s, const char* name);
// Typed value: type byte then payload; nested messages are written through their body kind.
zarn_status _zarnStream_writeObject(Stream* s, const MsgPOF* pof);
// Fills the first 8 bytes with the position as length and the magic; *size := that length.
// A position below 8 (the header was not reserved) is ZARN_INSUFFICIENT_BUFFER.
zarn_status _zarnStream_writeKelHeader(Stream* s, zarn_int* size);
// Compressed block of `bytes` when it pays; otherwise nothing written and *isCompressed false.
zarn_status _zarnStream_writeCompressed(Stream* s, const void* bytes, zarn_int length,
                                        zarn_bool* isCompressed);

// ---- reading -----------------------------------------------------------------------------------
// Fixed-size reads with too few bytes are ZARN_MSG_EOF, variable-size reads past the end
// ZARN_EOF; the position is unchanged after a failure unless stated.

// Inline: the frame reader takes every section tag and header field tag through it.
inline zarn_status _zarnStream_readUnsignedByte(Stream* s, zarn_ubyte* value) {
    if (value == nullptr || s == nullptr) return ZARN_INVALID_ARG;
    if (_zarnStream_getRemaining(s) < 1) return ZARN_MSG_EOF;
    *value = *s->curptr++;
    return ZARN_OK;
}
zarn_status _zarnStream_readBoolean(Stream* s, zarn_bool* value);
zarn_status _zarnStream_readByte(Stream* s, zarn_byte* value);
zarn_status _zarnStream_readChar(Stream* s, zarn_wchar* value);
zarn_status _zarnStream_readShort(Stream* s, zarn_short* value);
zarn_status _zarnStream_readUnsignedShort(Stream* s, zarn_ushort* value);
zarn_status _zarnStream_readInt(Stream* s, zarn_int* value);
zarn_status _zarnStream_readLong(Stream* s, zarn_long* value);
zarn_status _zarnStream_readFloat(Stream* s, zarn_float* value);
zarn_status _zarnStream_readDouble(Stream* s, zarn_double* value);
zarn_status _zarnStream_readVarLong(Stream* s, zarn_long* value);
zarn_status _zarnStream_readTypedLong(Stream* s, zarn_long* value);
// Raw bytes: *value points at the position (no copy); position advances by n.
zarn_status _zarnStream_readRaw(Stream* s, const zarn_ubyte** value, zarn_int n);

// Bytes form. Count -1: *value null, *size 0. With wire references allowed on a parser stream
// *value points into the data (*wireReferenced true), else it is a heap copy the caller frees.
zarn_status _zarnStream_readBytes(Stream* s, zarn_ubyte** value, zarn_int* size,
                                  zarn_bool* wireReferenced);
// Counted string (or subject element with `subject`); ownership as for _zarnStream_readBytes.
zarn_status _zarnStream_readString(Stream* s, char** value, zarn_bool subject,
                                   zarn_bool* wireReferenced);
// Short UTF text: *value points into the stream's data (not terminated), *size its length.
zarn_status _zarnStream_readUTF(Stream* s, const char** value, zarn_int* size);
// Takes the next `readlen` bytes as a stream of their own and moves past them. With wire
// references allowed, *destStream becomes (or, when it is a parser, is re-pointed as) a parser
// over those bytes and *wireReferenced is true; otherwise a new stream holds a copy, or an
// existing writer is refilled from its start. readlen < 1: nothing; past the end: ZARN_EOF.
zarn_status _zarnStream_readFully(Stream* s, Stream** destStream, zarn_int readlen,
                                  zarn_bool* wireReferenced);
// Destination form; *pDest is a new record owned by the caller, or null for "no destination".
zarn_status _zarnStream_readDestination(Stream* s, Destination** pDest, zarn_bool allowNullDest);
// Typed value into a new record named `name` (taken over, see _zarnMsgPOF_createEx); on failure
// the name is NOT taken over and *pof is null. `wireRefCount`, when given, grows by the record's
// wire references.
zarn_status _zarnStream_readObject(Stream* s, MsgPOF** pof, char* name, zarn_bool nameIsWireRef,
                                   zarn_int* wireRefCount);
// As _zarnStream_readObject, with the name's length known (strlen + 1) and the record taken from
// `source` when it has one to give (else allocated as there).
zarn_status _zarnStream_readObjectFrom(Stream* s, MsgPOF** pof, char* name, zarn_int nameLen,
                                       zarn_bool nameIsWireRef, zarn_int* wireRefCount,
                                       PofRecordSource* source);
zarn_status _zarnStream_skipObject(Stream* s);
zarn_status _zarnStream_skipBytes(Stream* s);
zarn_status _zarnStream_readKelHeader(Stream* s, zarn_int* size);
// Decompresses a block into a new heap buffer (caller frees): 4-byte length, [var-long U], U bytes.
zarn_status _zarnStream_readCompressed(Stream* s, zarn_ubyte** uncompressedBuffer,
                                       zarn_int* overallBufferSize);
zarn_status _zarnStream_readCompressedEx(Stream* s, zarn_ubyte** uncompressedBuffer,
                                         zarn_int* overallBufferSize,
                                         zarn_bool keepUncompLengthField);

// ---- sizes and switches ------------------------------------------------------------------------

zarn_int _zarnStream_getArrayElementSize(zarn_int type);
zarn_int _zarnStream_getDestinationWireSize(const char* name);
void _zarnStream_setWireRefAllowed(zarn_bool flag);
zarn_bool _zarnStream_getWireRefAllowed();
zarn_status _zarnStream_createPool(zarn_int count, zarn_int maxBlocks);
void _zarnStream_destroyPool();

// A parser stream held in place by its user, for short-lived parsers over bytes that outlive it:
// no stream record and no buffer record are allocated. It behaves as a stream made by
// _zarnStream_createParser (a write still turns it into an owned copy, released here), but it is
// never given to _zarnStream_destroy.
class LocalParser {
public:
    LocalParser() noexcept;
    LocalParser(const LocalParser&) = delete;
    LocalParser& operator=(const LocalParser&) = delete;
    ~LocalParser();

    // Points the stream at `len` borrowed bytes, position and mark at their start.
    zarn_status reset(const void* data, zarn_int len) noexcept;
    Stream* get() noexcept { return &stream_; }

private:
    // Keeps one reference of its own, so that the stream's release of it never frees it.
    Buf buf_;
    Stream stream_;
};

}  // namespace qen
