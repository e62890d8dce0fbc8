// Log targets (console, log files with rotation, the in-memory "BUFFER"), the log line format,
// the client trace and its trace file, and the output primitive of message rendering (the
// openings that name a message's kind are the codec's, in msgprint).
// Threads: any. Locks: the trace lock (recursive) serialises every line and guards the targets,
// the masks, the trace file and the in-memory buffer; rotation re-enters it to log.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "zarn/status.h"
#include "zarn/types.h"

namespace qen {

struct Dpa;

using trace_item = std::uint64_t;
using trace_mask = std::uint64_t;

// Trace items with a fixed meaning in the line format; the low four bits pass every target.
inline constexpr trace_item kTraceFatal = 1;
inline constexpr trace_item kTraceSevere = 2;
inline constexpr trace_item kTraceError = 4;
inline constexpr trace_item kTraceInfo = 8;
inline constexpr trace_item kTraceWarning = 32;
inline constexpr trace_item kTraceAlwaysMask = 15;
inline constexpr int kTraceLineSize = 8192;

// Called after a rotation with the log's name, the name it was saved as, and the closure.
using _qenTraceLogRotateCallback = void (*)(const char* name, const char* newName, void* closure);
// The signature of gTraceFunctionInSharedMode.
using SharedModeTraceFunc = void (*)(trace_item item, const char* format, ...);

// Where code shared with other programs writes its traces: the client trace on standard error.
extern SharedModeTraceFunc gTraceFunctionInSharedMode;

// Registers a target with no backups, size limit or callback.
zarn_status _qenTrace_AddLogTarget(const char* name, FILE* logfile, trace_mask mask);
// Registers a target. For a file target (name is its path) with max_size > 0, the current file
// size and the existing backups "<base>.<n>" in backup_dir (or the log's own folder) are counted.
// ZARN_INVALID_ARG for null name or logfile, ZARN_ALREADY_EXISTS, ZARN_NO_MEMORY.
// The stream stays the caller's; the trace closes only streams it opened itself on rotation.
zarn_status _qenTrace_AddLogTargetEx(const char* name, FILE* logfile, const char* backup_dir,
                                     zarn_long max_size, zarn_int maxCount, trace_mask mask,
                                     _qenTraceLogRotateCallback cb, void* closure);

// One line to every target accepting item. Never fails.
void _qenTrace(trace_item item, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _qenTraceV(trace_item item, const char* format, va_list args) __attribute__((format(printf, 2, 0)));
// The same with a line buffer of bufferSize bytes (at least 64).
void _qenTraceEx(zarn_int bufferSize, trace_item item, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same to the named target only.
void _qenTraceIntoTarget(const char* targetName, trace_item item, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// While one is alive on a thread, the lines that thread writes to standard output or standard
// error stay in the stream's buffer instead of being flushed one by one; the streams are flushed
// when it ends. For a caller that writes more to the same stream and flushes once: one write per
// event instead of two. Log files are still flushed line by line.
class ConsoleFlushBatch {
public:
    ConsoleFlushBatch();
    ~ConsoleFlushBatch();
    ConsoleFlushBatch(const ConsoleFlushBatch&) = delete;
    ConsoleFlushBatch& operator=(const ConsoleFlushBatch&) = delete;
};

// A line with flags 8 to every target.
void _qenBanner(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The stream of a target. ZARN_NOT_FOUND for an unknown name.
zarn_status _qenTrace_GetLogTarget(const char* name, FILE** logfile);
zarn_status _qenTrace_RemoveLogTarget(const char* name);
zarn_status _qenTrace_AddTraceItem(const char* name, trace_item item);
zarn_status _qenTrace_SetTraceMask(const char* name, trace_mask mask);
// mask := (setItems when not 0, else mask) | addItems, then without removeItems.
zarn_status _qenTrace_UpdateItems(const char* name, trace_mask addItems, trace_mask setItems,
                                  trace_mask removeItems);
// Rotates now, to newName or (null) to the next numbered backup.
zarn_status _qenTrace_RotateLog(const char* name, const char* newName);
// Replaces a target's stream without other change (tests capture "CONSOLE" this way);
// *previous (optional) receives the old stream.
zarn_status _qenTrace_RedirectLogTarget(const char* name, FILE* logfile, FILE** previous);
// The OR of every target's mask.
trace_mask _qenTrace_GetGlobalMask();

// The in-memory "BUFFER" lines: 0 discards them; any other size (at least 512) keeps at most
// that many bytes of lines.
zarn_status _qenTrace_SetTraceBufferSize(zarn_int size);
zarn_int _qenTrace_GetTraceBufferSize();
// Copies of the lines, oldest first, in a new array (free with _qenTrace_FreeBufferedLines);
// ZARN_NOT_FOUND without a buffer. With clear the buffer is emptied.
zarn_status _qenTrace_GetBufferedLines(Dpa** lines, zarn_bool clear);
void _qenTrace_FreeBufferedLines(Dpa* lines);

// Switches milliseconds off in time prefixes (ZARN_TRUE does nothing).
void _qenTrace_SetDoMillis(zarn_bool doMillis);
void _qenTrace_AllowTimeOutput(zarn_bool allow);
// "%04d-%02d-%02d %02d:%02d:%02d" of now.
void _qenTrace_GetTimeString(char* buffer, std::size_t size);
// "%04d-%02d-%02d %02d:%02d:%02d%s " of now, "%s" being ".%03d" milliseconds when doMillis;
// returns the length.
zarn_int _zarn_logTimeMillisIntoBuf(char* buffer, zarn_int bufferSize, zarn_bool doMillis);

// Creates the trace state and points gTraceFunctionInSharedMode at the client trace.
zarn_status _qenClientTrace_Init();
// One client trace line: target 0 nothing, 1 standard output, others standard error; the trace
// file instead when one is set.
void _qenClientTrace(zarn_short target, const char* format, ...) __attribute__((format(printf, 2, 3)));
void _qenClientTraceV(zarn_short target, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void _qenClientTrace_ForSharedMode(trace_item ignored, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Opens (path) or closes (null) the client trace file. ZARN_IO_FAILED when it cannot be opened,
// ZARN_ILLEGAL_STATE when one is already set.
zarn_status _qenClientTrace_setTraceFile(const char* fileName);
// Frees every target and closes the trace file.
void _qenClientTrace_Destroy();
// Streams standing for standard output and error in the client trace (null: the real ones).
// For tests that capture client trace lines.
void _qenClientTrace_SetStreams(FILE* out, FILE* err);

// One formatted piece of message text: to outfile, else at *outbuf within *maxlen bytes of room,
// advancing both. ZARN_INSUFFICIENT_BUFFER (nothing written) when room - 8 <= needlen.
zarn_status _qenTrace_MsgPrint(FILE* outfile, char** outbuf, zarn_int* maxlen, zarn_int needlen,
                               const char* format, ...) __attribute__((format(printf, 5, 6)));

}  // namespace qen
