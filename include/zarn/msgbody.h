/* Typed message bodies (map, text, bytes, stream, object) and the text rendering of messages
 * and fields. The message handle types, zarnMsgField and zarnMsgEnum come from zarn/msg.h.
 * C-compatible. */
#ifndef ZARN_MSGBODY_H
#define ZARN_MSGBODY_H

#include <stdio.h>

#include "zarn/msg.h"
#include "zarn/status.h"
#include "zarn/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Map messages: named, typed fields. ---- */

ZARN_API zarn_status zarnMapMsg_Create(zarnMapMsg* msgP);

ZARN_API zarn_status zarnMapMsg_GetBoolean(zarnMapMsg message, const char* name, zarn_bool* value);
ZARN_API zarn_status zarnMapMsg_GetByte(zarnMapMsg message, const char* name, zarn_byte* value);
ZARN_API zarn_status zarnMapMsg_GetShort(zarnMapMsg message, const char* name, zarn_short* value);
ZARN_API zarn_status zarnMapMsg_GetChar(zarnMapMsg message, const char* name, zarn_wchar* value);
ZARN_API zarn_status zarnMapMsg_GetInt(zarnMapMsg message, const char* name, zarn_int* value);
ZARN_API zarn_status zarnMapMsg_GetLong(zarnMapMsg message, const char* name, zarn_long* value);
ZARN_API zarn_status zarnMapMsg_GetFloat(zarnMapMsg message, const char* name, zarn_float* value);
ZARN_API zarn_status zarnMapMsg_GetDouble(zarnMapMsg message, const char* name, zarn_double* value);
/* The text stays owned by the message. */
ZARN_API zarn_status zarnMapMsg_GetString(zarnMapMsg message, const char* name, const char** value);
/* Points into the field (not a copy); a null field gives null and 0. */
ZARN_API zarn_status zarnMapMsg_GetBytes(zarnMapMsg message, const char* name, void** bytes,
                                         zarn_uint* bytesSize);
/* The nested message stays owned by the field: do not destroy it. */
ZARN_API zarn_status zarnMapMsg_GetMapMsg(zarnMapMsg message, const char* name, zarnMapMsg* value);
ZARN_API zarn_status zarnMapMsg_GetStreamMsg(zarnMapMsg message, const char* name,
                                             zarnStreamMsg* value);
ZARN_API zarn_status zarnMapMsg_GetField(zarnMapMsg message, const char* name, zarnMsgField* data);
ZARN_API zarn_status zarnMapMsg_GetMapNames(zarnMapMsg message, zarnMsgEnum* enumeration);
ZARN_API zarn_status zarnMapMsg_ItemExists(zarnMapMsg message, const char* name, zarn_bool* answer);

ZARN_API zarn_status zarnMapMsg_SetBoolean(zarnMapMsg message, const char* name, zarn_bool value);
ZARN_API zarn_status zarnMapMsg_SetByte(zarnMapMsg message, const char* name, zarn_byte value);
ZARN_API zarn_status zarnMapMsg_SetShort(zarnMapMsg message, const char* name, zarn_short value);
ZARN_API zarn_status zarnMapMsg_SetChar(zarnMapMsg message, const char* name, zarn_wchar value);
ZARN_API zarn_status zarnMapMsg_SetInt(zarnMapMsg message, const char* name, zarn_int value);
ZARN_API zarn_status zarnMapMsg_SetLong(zarnMapMsg message, const char* name, zarn_long value);
ZARN_API zarn_status zarnMapMsg_SetFloat(zarnMapMsg message, const char* name, zarn_float value);
ZARN_API zarn_status zarnMapMsg_SetDouble(zarnMapMsg message, const char* name, zarn_double value);
ZARN_API zarn_status zarnMapMsg_SetString(zarnMapMsg message, const char* name, const char* value);
ZARN_API zarn_status zarnMapMsg_SetBytes(zarnMapMsg message, const char* name, const void* bytes,
                                         zarn_uint bytesSize);
/* The caller's bytes must outlive the field; the message never frees them. */
ZARN_API zarn_status zarnMapMsg_SetReferencedBytes(zarnMapMsg message, const char* name,
                                                   const void* bytes, zarn_uint bytesSize);
ZARN_API zarn_status zarnMapMsg_SetShortArray(zarnMapMsg message, const char* name,
                                              const zarn_short* value, zarn_int count);
ZARN_API zarn_status zarnMapMsg_SetIntArray(zarnMapMsg message, const char* name,
                                            const zarn_int* value, zarn_int count);
ZARN_API zarn_status zarnMapMsg_SetLongArray(zarnMapMsg message, const char* name,
                                             const zarn_long* value, zarn_int count);
ZARN_API zarn_status zarnMapMsg_SetFloatArray(zarnMapMsg message, const char* name,
                                              const zarn_float* value, zarn_int count);
ZARN_API zarn_status zarnMapMsg_SetDoubleArray(zarnMapMsg message, const char* name,
                                               const zarn_double* value, zarn_int count);
/* Without takeOwnership the nested message gains a reference and the caller keeps its own. */
ZARN_API zarn_status zarnMapMsg_SetMapMsg(zarnMapMsg message, const char* name, zarnMapMsg submap,
                                          zarn_bool takeOwnership);
ZARN_API zarn_status zarnMapMsg_SetStreamMsg(zarnMapMsg message, const char* name,
                                             zarnStreamMsg substream, zarn_bool takeOwnership);

/* ---- Text messages. ---- */

ZARN_API zarn_status zarnTextMsg_Create(zarnTextMsg* msgP);
/* The body's own string, not a copy. */
ZARN_API zarn_status zarnTextMsg_GetText(zarnTextMsg message, const char** text);
ZARN_API zarn_status zarnTextMsg_SetText(zarnTextMsg message, const char* text);

/* ---- Bytes messages: big-endian primitives appended while writable, read back after Reset. ---- */

ZARN_API zarn_status zarnBytesMsg_Create(zarnBytesMsg* msgP);
ZARN_API zarn_status zarnBytesMsg_GetBodyLength(zarnBytesMsg message, zarn_int* value);
ZARN_API zarn_status zarnBytesMsg_ReadBoolean(zarnBytesMsg message, zarn_bool* value);
ZARN_API zarn_status zarnBytesMsg_ReadByte(zarnBytesMsg message, zarn_byte* value);
ZARN_API zarn_status zarnBytesMsg_ReadUnsignedByte(zarnBytesMsg message, zarn_ubyte* value);
ZARN_API zarn_status zarnBytesMsg_ReadShort(zarnBytesMsg message, zarn_short* value);
ZARN_API zarn_status zarnBytesMsg_ReadUnsignedShort(zarnBytesMsg message, zarn_ushort* value);
ZARN_API zarn_status zarnBytesMsg_ReadChar(zarnBytesMsg message, zarn_wchar* value);
ZARN_API zarn_status zarnBytesMsg_ReadInt(zarnBytesMsg message, zarn_int* value);
ZARN_API zarn_status zarnBytesMsg_ReadLong(zarnBytesMsg message, zarn_long* value);
ZARN_API zarn_status zarnBytesMsg_ReadFloat(zarnBytesMsg message, zarn_float* value);
ZARN_API zarn_status zarnBytesMsg_ReadDouble(zarnBytesMsg message, zarn_double* value);
/* Points into the body; the text is not terminated. */
ZARN_API zarn_status zarnBytesMsg_ReadUTF(zarnBytesMsg message, const char** value, zarn_int* length);
/* Points into the body; return_length is -1 when nothing is left. */
ZARN_API zarn_status zarnBytesMsg_ReadBytes(zarnBytesMsg message, const void** value,
                                            zarn_int requested_length, zarn_int* return_length);
ZARN_API zarn_status zarnBytesMsg_WriteBoolean(zarnBytesMsg message, zarn_bool value);
ZARN_API zarn_status zarnBytesMsg_WriteByte(zarnBytesMsg message, zarn_byte value);
ZARN_API zarn_status zarnBytesMsg_WriteShort(zarnBytesMsg message, zarn_short value);
ZARN_API zarn_status zarnBytesMsg_WriteChar(zarnBytesMsg message, zarn_wchar value);
ZARN_API zarn_status zarnBytesMsg_WriteInt(zarnBytesMsg message, zarn_int value);
ZARN_API zarn_status zarnBytesMsg_WriteLong(zarnBytesMsg message, zarn_long value);
ZARN_API zarn_status zarnBytesMsg_WriteFloat(zarnBytesMsg message, zarn_float value);
ZARN_API zarn_status zarnBytesMsg_WriteDouble(zarnBytesMsg message, zarn_double value);
ZARN_API zarn_status zarnBytesMsg_WriteUTF(zarnBytesMsg message, const char* value);
ZARN_API zarn_status zarnBytesMsg_WriteBytes(zarnBytesMsg message, const void* value, zarn_int size);
ZARN_API zarn_status zarnBytesMsg_Reset(zarnBytesMsg message);
/* The whole body (not a copy). */
ZARN_API zarn_status zarnBytesMsg_GetBytes(zarnBytesMsg message, void** bytes, zarn_uint* byteSize);
/* Replaces the body with a copy of the bytes. */
ZARN_API zarn_status zarnBytesMsg_SetBytes(zarnBytesMsg message, const void* bytes,
                                           zarn_uint byteSize);

/* ---- Stream messages: a sequence of unnamed typed values. ---- */

ZARN_API zarn_status zarnStreamMsg_Create(zarnStreamMsg* msgP);
ZARN_API zarn_status zarnStreamMsg_ReadBoolean(zarnStreamMsg message, zarn_bool* value);
ZARN_API zarn_status zarnStreamMsg_ReadByte(zarnStreamMsg message, zarn_byte* value);
ZARN_API zarn_status zarnStreamMsg_ReadShort(zarnStreamMsg message, zarn_short* value);
ZARN_API zarn_status zarnStreamMsg_ReadChar(zarnStreamMsg message, zarn_wchar* value);
ZARN_API zarn_status zarnStreamMsg_ReadInt(zarnStreamMsg message, zarn_int* value);
ZARN_API zarn_status zarnStreamMsg_ReadLong(zarnStreamMsg message, zarn_long* value);
ZARN_API zarn_status zarnStreamMsg_ReadFloat(zarnStreamMsg message, zarn_float* value);
ZARN_API zarn_status zarnStreamMsg_ReadDouble(zarnStreamMsg message, zarn_double* value);
/* The text stays owned by the message. */
ZARN_API zarn_status zarnStreamMsg_ReadString(zarnStreamMsg message, const char** value);
/* Points into the element (not a copy). */
ZARN_API zarn_status zarnStreamMsg_ReadBytes(zarnStreamMsg message, void** value, zarn_uint* length);
/* Fills the caller's field; its pointers stay owned by the message. */
ZARN_API zarn_status zarnStreamMsg_ReadField(zarnStreamMsg message, zarnMsgField* field);
ZARN_API zarn_status zarnStreamMsg_WriteBoolean(zarnStreamMsg message, zarn_bool value);
ZARN_API zarn_status zarnStreamMsg_WriteByte(zarnStreamMsg message, zarn_byte value);
ZARN_API zarn_status zarnStreamMsg_WriteShort(zarnStreamMsg message, zarn_short value);
ZARN_API zarn_status zarnStreamMsg_WriteChar(zarnStreamMsg message, zarn_wchar value);
ZARN_API zarn_status zarnStreamMsg_WriteInt(zarnStreamMsg message, zarn_int value);
ZARN_API zarn_status zarnStreamMsg_WriteLong(zarnStreamMsg message, zarn_long value);
ZARN_API zarn_status zarnStreamMsg_WriteFloat(zarnStreamMsg message, zarn_float value);
ZARN_API zarn_status zarnStreamMsg_WriteDouble(zarnStreamMsg message, zarn_double value);
ZARN_API zarn_status zarnStreamMsg_WriteString(zarnStreamMsg message, const char* value);
ZARN_API zarn_status zarnStreamMsg_WriteBytes(zarnStreamMsg message, const void* value,
                                              zarn_uint size);
ZARN_API zarn_status zarnStreamMsg_WriteShortArray(zarnStreamMsg message, const zarn_short* value,
                                                   zarn_int count);
ZARN_API zarn_status zarnStreamMsg_WriteIntArray(zarnStreamMsg message, const zarn_int* value,
                                                 zarn_int count);
ZARN_API zarn_status zarnStreamMsg_WriteLongArray(zarnStreamMsg message, const zarn_long* value,
                                                  zarn_int count);
ZARN_API zarn_status zarnStreamMsg_WriteFloatArray(zarnStreamMsg message, const zarn_float* value,
                                                   zarn_int count);
ZARN_API zarn_status zarnStreamMsg_WriteDoubleArray(zarnStreamMsg message, const zarn_double* value,
                                                    zarn_int count);
/* The nested message gains a reference; the caller keeps its own. */
ZARN_API zarn_status zarnStreamMsg_WriteMapMsg(zarnStreamMsg message, zarnMapMsg value);
ZARN_API zarn_status zarnStreamMsg_WriteStreamMsg(zarnStreamMsg message, zarnStreamMsg value);
ZARN_API zarn_status zarnStreamMsg_Reset(zarnStreamMsg message);
/* Fields read from a stream message own nothing: this does nothing. */
ZARN_API zarn_status zarnStreamMsg_FreeField(zarnMsgField* field);

/* ---- Object messages: one opaque serialized object. ---- */

ZARN_API zarn_status zarnObjectMsg_Create(zarnObjectMsg* msgP);
/* The body's own bytes, not a copy. */
ZARN_API zarn_status zarnObjectMsg_GetObjectBytes(zarnObjectMsg message, void** bytes,
                                                  zarn_uint* byteSize);
ZARN_API zarn_status zarnObjectMsg_SetObjectBytes(zarnObjectMsg message, const void* bytes,
                                                  zarn_uint byteSize);

/* ---- Rendering: one line of text per message or field. ---- */

ZARN_API zarn_status zarnMsg_Print(zarnMsg message);
ZARN_API zarn_status zarnMsg_PrintFile(zarnMsg message, FILE* file);
/* ZARN_INSUFFICIENT_BUFFER when the text does not fit; what fitted stays in the buffer. */
ZARN_API zarn_status zarnMsg_PrintToBuffer(zarnMsg message, char* buffer, zarn_int maxlen);
ZARN_API zarn_status zarnMsgField_Print(zarnMsgField* field);
ZARN_API zarn_status zarnMsgField_PrintFile(zarnMsgField* field, FILE* file);
ZARN_API zarn_status zarnMsgField_PrintToBuffer(zarnMsgField* field, char* buffer, zarn_int maxlen);

#ifdef __cplusplus
}
#endif

#endif
