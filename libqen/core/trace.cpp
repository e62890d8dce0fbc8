// Log targets and the client trace. A line goes to every registered target whose mask accepts
// its item, with the local-time prefix and a severity prefix; file targets grow to a size limit
// and are then rotated to numbered backups. The client trace writes library lines to standard
// output, standard error or the one trace file.
// Threads: any. Locks: traceLock (recursive) guards every target, the masks' writers, the trace
// file and the in-memory buffer, and is held while a line is written, so lines never interleave;
// rotation and the trace-file operations write lines of their own while holding it.
#include "trace.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "dpa.hpp"
#include "qenerr.hpp"
#include "sd_dir.hpp"
#include "sd_mutex.hpp"
#include "sd_string.hpp"
#include "sd_thread.hpp"
#include "sd_time.hpp"

namespace qen {

// The shared-mode trace hook starts out at the standard-error client trace. _qenClientTrace_Init
// sets it back to that same function under the trace lock.
SharedModeTraceFunc gTraceFunctionInSharedMode = _qenClientTrace_ForSharedMode;

namespace {

// Target names with special handling. CONSOLE counts as a console stream, so it gets no size
// accounting and no rotation. BUFFER lines are also kept in the in-memory buffer and get no
// newline.
constexpr const char* kConsoleName = "CONSOLE";
constexpr const char* kBufferName = "BUFFER";
constexpr const char* kHashLine = "######################################################################";
// Floors: _qenTrace_SetTraceBufferSize raises any nonzero size below 512 to 512, and
// traceToTargets raises a line buffer below 64 to 64 so the time and severity prefixes always fit.
constexpr zarn_int kMinimumBufferSize = 512;
constexpr zarn_int kMinimumLineSize = 64;

// size holds the bytes written since the log was opened or restarted. max_size 0 means no
// automatic rotation. save_max_size parks the limit while rotation is off after a failure. version
// is the highest backup number and oldestVersion the lowest one still counted. count is the log
// plus its backups, and maxCount 0 keeps all backups.
struct TraceTarget {
    std::string name;
    FILE* fp = nullptr;
    trace_mask mask = 0;
    zarn_long size = 0;
    zarn_long max_size = 0;
    zarn_long save_max_size = 0;
    std::string backup_dir;  // empty: backups beside the log
    // Raised during a rotation so the rotation's own notices, which reach this target through
    // traceAll, cannot start a second rotation.
    int rotating = 0;
    zarn_int version = 0;
    zarn_int oldestVersion = 1;
    zarn_int count = 1;
    zarn_int maxCount = 0;
    _qenTraceLogRotateCallback cb = nullptr;
    void* cb_closure = nullptr;
    // The stream was opened here (by a rotation), so the trace closes it.
    bool ownsStream = false;
    // Set on removal, because a snapshot taken by traceToTargets may still hold the target;
    // writeLine then skips it.
    bool removed = false;
};

using TargetPtr = std::shared_ptr<TraceTarget>;

// The oldest line is at the front. currentsize counts each line plus one byte, matching both
// writeLine and trimBuffer.
struct TraceBuffer {
    std::deque<std::string> lines;
    zarn_long maxsize = 0;
    zarn_long currentsize = 0;
};

// Everything the trace lock guards.
struct TraceState {
    RankedRecursiveMutex lock{LockRank::kTrace};
    std::vector<TargetPtr> targets;
    std::unique_ptr<TraceBuffer> gTraceBuffer;
    FILE* gTraceFileStream = nullptr;
    std::string gTraceFileName;
    FILE* clientOut = nullptr;  // null: standard output
    FILE* clientErr = nullptr;  // null: standard error
};

TraceState& state() {
    // Never destroyed: library threads may still log while the process exits.
    static TraceState* s = new TraceState();
    return *s;
}

RankedRecursiveMutex& traceLock() {
    return state().lock;
}

// Read without the lock on every line.
std::atomic<trace_mask> gMask{0};
// doTime turns the whole time prefix on or off. doMill only adds or drops the milliseconds.
std::atomic<bool> doTime{true};
std::atomic<bool> doMill{true};

// Locks: traceLock held.
TargetPtr findTarget(const char* name) {
    for (const auto& t : state().targets) {
        if (t->name == name) return t;
    }
    return nullptr;
}

// Locks: traceLock held.
void recomputeMask() {
    // gMask is the OR of all target masks, which lets traceToTargets reject a line without the
    // lock. It must be recomputed after every mask change and every target added or removed.
    trace_mask m = 0;
    for (const auto& t : state().targets) m |= t->mask;
    gMask.store(m);
}

bool isConsoleStream(const TraceTarget& t) {
    // A target is a console when its name says so or its stream is a standard stream. Such targets
    // are never sized, and rotateName refuses them.
    return t.name == kConsoleName || t.fp == stdout || t.fp == stderr;
}

bool accepts(trace_mask mask, trace_item item) {
    // Bits in kTraceAlwaysMask pass every mask, so an item carrying one of them is written even to
    // a target whose mask is 0.
    return (item & (mask | kTraceAlwaysMask)) != 0;
}

const char* severityPrefix(trace_item item) {
    // The tests run most severe first, so an item with both kTraceError and kTraceWarning gets
    // "ERROR: ".
    if (item & kTraceFatal) return "FATAL: ";
    if (item & kTraceSevere) return "SEVERE ERROR: ";
    if (item & kTraceError) return "ERROR: ";
    if (item & kTraceWarning) return "WARNING: ";
    return "";
}

std::string errorText(int err) {
    char buf[256];
    return strerror_r(err, buf, sizeof buf);
}

void closeOwnedStream(TraceTarget& t) {
    if (t.ownsStream && t.fp != nullptr) std::fclose(t.fp);
    t.fp = nullptr;
    t.ownsStream = false;
}

// Where numbered backups of t go: "<backup_dir><base name>" or the log's own path.
std::string backupBase(const TraceTarget& t) {
    // Example: name "logs/app.log" with backup_dir "bk/" gives "bk/app.log". With no backup
    // directory the base is the name itself. addLogTarget guarantees the trailing separator.
    if (t.backup_dir.empty()) return t.name;
    std::string::size_type slash = t.name.find_last_of('/');
    return t.backup_dir + (slash == std::string::npos ? t.name : t.name.substr(slash + 1));
}

std::string numberedName(const std::string& base, zarn_int version) {
    char suffix[32];
    // Example: base "logs/app.log" with version 3 gives "logs/app.log.3".
    _zarn_snprintf(suffix, sizeof suffix, ".%d", version);
    return base + suffix;
}

// The time prefix into buf; returns its length. Empty when time output is off.
int timePrefix(char* buf, int size) {
    if (!doTime.load()) {
        if (size > 0) buf[0] = '\0';
        return 0;
    }
    return _zarn_logTimeMillisIntoBuf(buf, size, doMill.load() ? ZARN_TRUE : ZARN_FALSE);
}

void rotateTarget(TraceTarget& t, const char* requestedName);

// Drops the oldest buffered lines until the buffer fits its size. Locks: traceLock held.
void trimBuffer(TraceBuffer& tb) {
    // Example: maxsize 512 holding lines of 299 and 249 characters (currentsize 300+250=550). The
    // front line is dropped, leaving 250.
    while (tb.currentsize > tb.maxsize && !tb.lines.empty()) {
        tb.currentsize -= static_cast<zarn_long>(tb.lines.front().size()) + 1;
        tb.lines.pop_front();
    }
}

// Standard streams a ConsoleFlushBatch of this thread has left unflushed (bit 0 standard output,
// bit 1 standard error), and how many batches are open.
thread_local int tBatchDepth = 0;
thread_local unsigned tBatchPending = 0;

// Whether the line just written to fp waits for the thread's batch to end. Only the standard
// streams qualify: they are never closed under a batch.
bool deferFlush(FILE* fp) {
    // Flushing is deferred only while a ConsoleFlushBatch is open on this thread. The outermost
    // batch's destructor flushes the streams recorded in tBatchPending.
    if (tBatchDepth == 0) return false;
    if (fp == stdout) {
        tBatchPending |= 1U;
        return true;
    }
    if (fp == stderr) {
        tBatchPending |= 2U;
        return true;
    }
    return false;
}

// Formats one line for t into buf (bufferSize bytes) and writes it. Locks: traceLock held.
__attribute__((format(printf, 5, 0))) void writeLine(TraceTarget& t, char* buf, int bufferSize,
                                                     trace_item item, const char* format, va_list args) {
    // gMask only says that some target accepts the item, so each target's own mask is checked
    // here. Removed targets and targets whose stream was lost are skipped.
    if (t.removed || t.fp == nullptr || !accepts(t.mask, item)) return;
    int pos = timePrefix(buf, bufferSize);
    // The prefix is at most 14 characters and the buffer at least kMinimumLineSize.
    const char* severity = severityPrefix(item);
    const auto severityLength = static_cast<int>(std::strlen(severity));
    // The terminator is copied too, so buf is a valid string right after the severity.
    std::memcpy(buf + pos, severity, static_cast<std::size_t>(severityLength) + 1);
    pos += severityLength;
    // The same args serve every target in the caller's loop, and a consumed va_list cannot be
    // reused, so each write formats from a copy.
    va_list copy;
    va_copy(copy, args);
    pos += _zarn_vsnprintf(buf + pos, static_cast<std::size_t>(bufferSize - pos), format, copy);
    va_end(copy);
    // Buffer lines get no newline because each one is stored as its own deque entry.
    const bool isBuffer = t.name == kBufferName;
    if (!isBuffer) {
        // A line that filled the buffer gives up its last character for the newline.
        if (pos >= bufferSize - 1) pos = bufferSize - 2;
        buf[pos++] = '\n';
        buf[pos] = '\0';
    }
    std::fwrite(buf, 1, static_cast<std::size_t>(pos), t.fp);
    if (!deferFlush(t.fp)) std::fflush(t.fp);
    if (!isConsoleStream(t)) {
        t.size += pos;
        // rotating==0 keeps the rotation notices, which come back through traceAll into this
        // target, from rotating it again.
        if (t.rotating == 0 && t.max_size != 0 && t.size >= t.max_size) rotateTarget(t, nullptr);
    }
    if (isBuffer && state().gTraceBuffer != nullptr) {
        TraceBuffer& tb = *state().gTraceBuffer;
        try {
            // The line was already written to the stream, so failing to keep it in memory only
            // drops the buffered copy.
            tb.lines.emplace_back(buf, static_cast<std::size_t>(pos));
        } catch (const std::bad_alloc&) {
            return;
        }
        tb.currentsize += pos + 1;
        trimBuffer(tb);
    }
}

// Writes to every accepting target (or only the named one). Never fails: without memory for
// the line the line is dropped.
__attribute__((format(printf, 4, 0))) void traceToTargets(const char* only, int bufferSize, trace_item item,
                                                          const char* format, va_list args) {
    // A lock-free early exit for items no target accepts, which is the common case for detailed
    // items.
    if (format == nullptr || !accepts(gMask.load(), item)) return;
    if (bufferSize < kMinimumLineSize) bufferSize = kMinimumLineSize;
    std::scoped_lock guard(traceLock());
    // The outermost line (the usual case) reuses storage kept between lines; a line written
    // while another is being written (rotation messages) gets storage of its own.
    struct Reused {
        int depth = 0;
        std::vector<TargetPtr> visit;
        std::vector<char> line;
    };
    // Never destroyed, like the state: lines may still be written while the process exits.
    static Reused* const reused = new Reused();
    struct Nest {
        Reused& r;
        explicit Nest(Reused& reusedState) : r(reusedState) { ++r.depth; }
        ~Nest() { --r.depth; }
        Nest(const Nest&) = delete;
        Nest& operator=(const Nest&) = delete;
    };
    std::vector<TargetPtr> ownVisit;
    std::vector<char> ownLine;
    // Only a non-nested line that fits kTraceLineSize uses the shared storage. Nested lines and
    // long _qenTraceEx lines use local vectors, so the shared ones are neither overwritten
    // mid-loop nor enlarged for good.
    const bool outermost = reused->depth == 0 && bufferSize <= kTraceLineSize;
    // A snapshot: a rotation callback may add or remove targets while we go through them.
    std::vector<TargetPtr>& visit = outermost ? reused->visit : ownVisit;
    std::vector<char>& line = outermost ? reused->line : ownLine;
    // Raises depth for this call. A line written from inside (rotation notices re-enter the
    // recursive lock) then sees depth>0 and leaves the outer call's vectors alone.
    Nest nest(*reused);
    try {
        visit.assign(state().targets.begin(), state().targets.end());
        if (line.size() < static_cast<std::size_t>(bufferSize)) line.resize(static_cast<std::size_t>(bufferSize));
    } catch (const std::bad_alloc&) {
        visit.clear();
        return;
    }
    for (const auto& t : visit) {
        // Set only by _qenTraceIntoTarget. The name is compared exactly, and the mask still has to
        // accept the item.
        if (only != nullptr && t->name != only) continue;
        writeLine(*t, line.data(), bufferSize, item, format, args);
    }
    // Drop the references at once: a removed target must not outlive its last line.
    visit.clear();
}

void traceAll(trace_item item, const char* format, ...) __attribute__((format(printf, 2, 3)));
void traceAll(trace_item item, const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceToTargets(nullptr, kTraceLineSize, item, format, args);
    va_end(args);
}

// Writes the fixed text with a time prefix straight into a log; returns the bytes written.
long writeStamped(FILE* fp, const char* text) {
    char prefix[64];
    // The byte count lets rotateName add the banner to t.size.
    int n = timePrefix(prefix, sizeof prefix);
    std::fputs(prefix, fp);
    std::fputs(text, fp);
    return n + static_cast<long>(std::strlen(text));
}

// Saves the current log as newName and restarts it. Locks: traceLock held, t.rotating raised.
zarn_status rotateName(TraceTarget& t, const std::string& newName) {
    if (isConsoleStream(t)) return ZARN_NOT_PERMITTED;
    if (t.fp == nullptr) return ZARN_ILLEGAL_STATE;
    struct stat st {};
    // An existing destination is refused, so rotation never overwrites a file.
    if (stat(newName.c_str(), &st) == 0) return ZARN_ALREADY_EXISTS;
    // The probe opens and removes newName before the live log is touched. An unwritable
    // destination therefore fails while the current log is still open.
    if (FILE* probe = std::fopen(newName.c_str(), "w"); probe != nullptr) {
        std::fclose(probe);
        std::remove(newName.c_str());
    } else {
        int err = errno;
        traceAll(kTraceError, "Failed to open file '%s' for writing. Error=%d:%s", newName.c_str(), err,
                 errorText(err).c_str());
        return ZARN_INVALID_FILE;
    }

    // The closing banner goes into the old log before it is renamed, so the saved file ends by
    // naming itself.
    std::string saving = "Saving this log as '" + newName + "'\n";
    std::fprintf(t.fp, "%s\n", kHashLine);
    writeStamped(t.fp, saving.c_str());
    std::fprintf(t.fp, "%s\n", kHashLine);
    std::fclose(t.fp);
    t.fp = nullptr;
    if (std::rename(t.name.c_str(), newName.c_str()) != 0) {
        int err = errno;
        // If the rename fails, the original is reopened in append mode and logging continues into
        // it. ownsStream records whether that reopen worked.
        t.fp = std::fopen(t.name.c_str(), "a");
        t.ownsStream = t.fp != nullptr;
        traceAll(kTraceError, "Failed to rename file '%s' as '%s'. Error=%d:%s", t.name.c_str(),
                 newName.c_str(), err, errorText(err).c_str());
        return ZARN_EXCEPTION;
    }
    // "w" truncates, so the restarted log holds only the new banner.
    t.fp = std::fopen(t.name.c_str(), "w");
    if (t.fp == nullptr) {
        int err = errno;
        t.ownsStream = false;
        traceAll(kTraceError, "Failed to reopen log file '%s' after rotation. Error=%d:%s", t.name.c_str(),
                 err, errorText(err).c_str());
        return ZARN_EXCEPTION;
    }
    t.ownsStream = true;
    std::string saved = "Log file saved as '" + newName + "'\n";
    long written = std::fprintf(t.fp, "%s\n", kHashLine);
    written += writeStamped(t.fp, saved.c_str());
    written += writeStamped(t.fp, "Log file restarted\n");
    written += std::fprintf(t.fp, "%s\n", kHashLine);
    std::fflush(t.fp);
    // The size restarts at the banner's bytes, so the next limit is measured from there.
    t.size = written;
    traceAll(kTraceInfo, "Log file '%s' saved as '%s' and restarted", t.name.c_str(), newName.c_str());
    // A successful rotation, including a manual one, brings back a limit parked by an earlier
    // failure.
    if (t.save_max_size != 0 && t.max_size == 0) {
        t.max_size = t.save_max_size;
        t.save_max_size = 0;
        traceAll(kTraceInfo, "Automatic rotation has been reactivated.");
    }
    // The callback runs with the trace lock held.
    if (t.cb != nullptr) t.cb(t.name.c_str(), newName.c_str(), t.cb_closure);
    return ZARN_OK;
}

// Rotates t to requestedName or to its next numbered backup, dropping the oldest backups beyond
// maxCount. Locks: traceLock held.
zarn_status rotateTargetStatus(TraceTarget& t, const char* requestedName) {
    // The scope object keeps rotating raised on every return path, failures included.
    struct RotatingScope {
        explicit RotatingScope(TraceTarget& target) : t(target) { ++t.rotating; }
        ~RotatingScope() { --t.rotating; }
        TraceTarget& t;
    } scope(t);
    std::string newName;
    try {
        if (requestedName != nullptr) {
            newName = requestedName;
        } else {
            const std::string base = backupBase(t);
            // version and count move first, so the trimming below counts the backup about to be
            // made.
            ++t.version;
            ++t.count;
            // Example: maxCount 3 with backups .1 and .2 gives count 3, version 2, oldest 1. The
            // rotation makes version 3 and count 4, so .1 is removed, count drops to 3 and oldest
            // to 2, and the new backup is .3. oldestVersion<version keeps the new number from
            // being removed.
            while (t.maxCount > 0 && t.count > t.maxCount && t.oldestVersion < t.version) {
                std::string old = numberedName(base, t.oldestVersion);
                // A backup already gone no longer counts either.
                --t.count;
                if (std::remove(old.c_str()) == 0) {
                    traceAll(kTraceInfo,
                             "Old logfile '%s' has been removed because the maximum number (%d) of log files "
                             "was reached",
                             old.c_str(), t.maxCount);
                }
                ++t.oldestVersion;
            }
            newName = numberedName(base, t.version);
        }
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    zarn_status status = rotateName(t, newName);
    if (status != ZARN_OK) {
        traceAll(kTraceError, "Unable to rotate log file '%s' as '%s'. Automatic log file rotation disabled.",
                 t.name.c_str(), newName.c_str());
        if (t.fp == nullptr) {
            traceAll(
                kTraceError,
                "The file handle to the current logfile is lost, nothing more will be logged. The admin "
                "command "
                "rotateLog may recover the logfile. Try once the root cause of the failed rotation has been "
                "solved.");
        }
        // After a failure, automatic rotation stops: the limit is parked (unless it already is)
        // and max_size becomes 0, so writeLine does not retry on every line. version and count
        // stay advanced.
        if (t.save_max_size == 0) t.save_max_size = t.max_size;
        t.max_size = 0;
    }
    return status;
}

void rotateTarget(TraceTarget& t, const char* requestedName) {
    rotateTargetStatus(t, requestedName);
}

// Counts the existing numbered backups of a new file target. Locks: traceLock held.
void countBackups(TraceTarget& t) {
    const std::string base = backupBase(t);
    std::string::size_type slash = base.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : base.substr(0, slash + 1);
    const std::string baseName = slash == std::string::npos ? base : base.substr(slash + 1);
    if (baseName.find('\\') != std::string::npos) {
        traceAll(kTraceWarning,
                 "Symbol '\\' detected in logfile name '%s', the path may be incorrectly specified.",
                 t.name.c_str());
    }
    zarn_int found = 0;
    zarn_int highest = 0;
    zarn_int lowest = 0;
    char* entry = nullptr;
    _zarnDir dirHandle = _zarnDir_FindFirstFile(dir.c_str(), &entry);
    if (dirHandle != nullptr) {
        do {
            const std::size_t n = baseName.size();
            // The entry must be exactly the base name, a dot and at least one more character.
            if (std::strncmp(entry, baseName.c_str(), n) == 0 && entry[n] == '.' && entry[n + 1] != '\0') {
                const char* digits = entry + n + 1;
                char* end = nullptr;
                errno = 0;
                long v = std::strtol(digits, &end, 10);
                bool allDigits = std::all_of(digits, static_cast<const char*>(end),
                                             [](char c) { return c >= '0' && c <= '9'; });
                // strtol accepts signs and leading spaces, so every consumed character is also
                // checked to be a digit. For example, "app.log.7" counts, while "app.log.+3",
                // "app.log.7x" and "app.log.0" do not.
                if (*end == '\0' && allDigits && errno == 0 && v > 0 && v <= 0x7FFFFFFF) {
                    auto version = static_cast<zarn_int>(v);
                    ++found;
                    highest = std::max(highest, version);
                    lowest = lowest == 0 ? version : std::min(lowest, version);
                }
            }
            _zarnDir_FreeName(entry);
            entry = nullptr;
        } while (_zarnDir_FindNextFile(dir.c_str(), dirHandle, &entry) == ZARN_OK);
        _zarnDir_Close(dirHandle);
    }
    // The next rotation writes highest+1, or .1 when nothing is found. Gaps are kept: .2 and .5
    // give version 5, oldest 2 and count 3, and later trimming walks 2, 3, 4 even though 3 and 4
    // are missing.
    t.version = highest;
    t.oldestVersion = lowest == 0 ? 1 : lowest;
    t.count = found + 1;
}

zarn_status changeMask(const char* name, trace_mask add, trace_mask set, bool replace, trace_mask remove) {
    if (name == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock guard(traceLock());
    TargetPtr t = findTarget(name);
    if (t == nullptr) return ZARN_NOT_FOUND;
    // Replace happens first, then add, then remove, so remove wins: adding 0x6 while removing 0x2
    // leaves 0x4 added.
    if (replace) t->mask = set;
    t->mask = (t->mask | add) & ~remove;
    recomputeMask();
    return ZARN_OK;
}

FILE* clientStream(zarn_short target) {
    // Once set, the trace file takes precedence over both targets. Target 1 means standard output
    // (or its override); any other nonzero value means standard error.
    if (state().gTraceFileStream != nullptr) return state().gTraceFileStream;
    if (target == 1) return state().clientOut != nullptr ? state().clientOut : stdout;
    return state().clientErr != nullptr ? state().clientErr : stderr;
}

__attribute__((format(printf, 2, 0))) void clientTraceLocked(zarn_short target, const char* format,
                                                             va_list args) {
    FILE* fp = clientStream(target);
    std::fflush(fp);
    char prefix[64];
    timePrefix(prefix, sizeof prefix);
    std::fputs(prefix, fp);
    const char* threadName = nullptr;
    _zarnCurrentThread_GetName(&threadName);
    if (threadName != nullptr) {
        std::fprintf(fp, "[%s] [VELKO QEN]: [C] ", threadName);
    } else {
        std::fputs("[VELKO QEN]: [C] ", fp);
    }
    va_list copy;
    va_copy(copy, args);
    std::vfprintf(fp, format, copy);
    va_end(copy);
    std::fputc('\n', fp);
    std::fflush(fp);
}

void clientTraceLine(zarn_short target, const char* format, ...) __attribute__((format(printf, 2, 3)));
void clientTraceLine(zarn_short target, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Goes back through the recursive lock, which lets setTraceFile call it while already holding
    // that lock.
    _qenClientTraceV(target, format, args);
    va_end(args);
}

}  // namespace

zarn_status _qenTrace_AddLogTarget(const char* name, FILE* logfile, trace_mask mask) {
    // The plain form: no backup directory, no size limit, no backup count and no callback, so this
    // target never rotates.
    return _qenTrace_AddLogTargetEx(name, logfile, nullptr, 0, 0, mask, nullptr, nullptr);
}

namespace {

// Records a failed operation's status text in the calling thread's error context.
zarn_status recorded(const char* funcName, zarn_status status) {
    // Only failures are recorded, using the status table's text for the code.
    if (status != ZARN_OK) _zarnLocalErrorString_Write(funcName, "%s", zarnStatus_GetText(status));
    return status;
}

zarn_status addLogTarget(const char* name, FILE* logfile, const char* backup_dir, zarn_long max_size,
                         zarn_int maxCount, trace_mask mask, _qenTraceLogRotateCallback cb, void* closure) {
    if (name == nullptr || logfile == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock guard(traceLock());
    // Names are unique, and a duplicate is rejected before anything is allocated.
    if (findTarget(name) != nullptr) return ZARN_ALREADY_EXISTS;
    try {
        auto t = std::make_shared<TraceTarget>();
        t->name = name;
        t->fp = logfile;
        t->mask = mask;
        // A limit of 0 or less means no automatic rotation.
        t->max_size = max_size > 0 ? max_size : 0;
        t->maxCount = maxCount;
        t->cb = cb;
        t->cb_closure = closure;
        if (backup_dir != nullptr && *backup_dir != '\0') {
            t->backup_dir = backup_dir;
            char last = t->backup_dir.back();
            // The separator is added so backupBase can append the base name directly.
            if (last != '/' && last != '\\') t->backup_dir += '/';
        }
        // Only sized file targets measure the existing log and count its backups, so appending to
        // an old log rotates at the right size and numbers on from existing backups.
        if (!isConsoleStream(*t) && t->max_size > 0) {
            if (FILE* in = std::fopen(name, "r"); in != nullptr) {
                if (std::fseek(in, 0, SEEK_END) == 0) {
                    long len = std::ftell(in);
                    t->size = len > 0 ? len : 0;
                }
                std::fclose(in);
            }
            countBackups(*t);
        }
        // The push stays inside the try, so running out of memory leaves the target list
        // unchanged.
        state().targets.push_back(std::move(t));
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    recomputeMask();
    return ZARN_OK;
}

}  // namespace

zarn_status _qenTrace_AddLogTargetEx(const char* name, FILE* logfile, const char* backup_dir,
                                     zarn_long max_size, zarn_int maxCount, trace_mask mask,
                                     _qenTraceLogRotateCallback cb, void* closure) {
    return recorded("_qenTrace_AddLogTargetEx",
                    addLogTarget(name, logfile, backup_dir, max_size, maxCount, mask, cb, closure));
}

void _qenTraceV(trace_item item, const char* format, va_list args) {
    traceToTargets(nullptr, kTraceLineSize, item, format, args);
}

ConsoleFlushBatch::ConsoleFlushBatch() { ++tBatchDepth; }

ConsoleFlushBatch::~ConsoleFlushBatch() {
    // Batches nest per thread, and only the outermost one flushes.
    if (--tBatchDepth != 0) return;
    // Reset in the same step, so the next batch starts with nothing pending.
    const unsigned pending = std::exchange(tBatchPending, 0U);
    if ((pending & 1U) != 0) std::fflush(stdout);
    if ((pending & 2U) != 0) std::fflush(stderr);
}

void _qenTrace(trace_item item, const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceToTargets(nullptr, kTraceLineSize, item, format, args);
    va_end(args);
}

void _qenTraceEx(zarn_int bufferSize, trace_item item, const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceToTargets(nullptr, bufferSize, item, format, args);
    va_end(args);
}

void _qenTraceIntoTarget(const char* targetName, trace_item item, const char* format, ...) {
    if (targetName == nullptr) return;
    va_list args;
    va_start(args, format);
    traceToTargets(targetName, kTraceLineSize, item, format, args);
    va_end(args);
}

void _qenBanner(const char* format, ...) {
    va_list args;
    va_start(args, format);
    traceToTargets(nullptr, kTraceLineSize, kTraceInfo, format, args);
    va_end(args);
}

zarn_status _qenTrace_GetLogTarget(const char* name, FILE** logfile) {
    if (name == nullptr || logfile == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock guard(traceLock());
    TargetPtr t = findTarget(name);
    if (t == nullptr) return ZARN_NOT_FOUND;
    *logfile = t->fp;
    return ZARN_OK;
}

zarn_status _qenTrace_RemoveLogTarget(const char* name) {
    if (name == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock guard(traceLock());
    auto it = std::find_if(state().targets.begin(), state().targets.end(),
                           [name](const TargetPtr& t) { return t->name == name; });
    if (it == state().targets.end()) return ZARN_NOT_FOUND;
    (*it)->removed = true;
    // Only a stream opened by a rotation is closed; a caller's stream stays open and stays the
    // caller's.
    closeOwnedStream(**it);
    state().targets.erase(it);
    recomputeMask();
    return ZARN_OK;
}

zarn_status _qenTrace_AddTraceItem(const char* name, trace_item item) {
    return changeMask(name, item, 0, false, 0);
}

zarn_status _qenTrace_SetTraceMask(const char* name, trace_mask mask) {
    return changeMask(name, 0, mask, true, 0);
}

zarn_status _qenTrace_UpdateItems(const char* name, trace_mask addItems, trace_mask setItems,
                                  trace_mask removeItems) {
    // A setItems of 0 means keep the current mask, then add and remove.
    return changeMask(name, addItems, setItems, setItems != 0, removeItems);
}

zarn_status _qenTrace_RotateLog(const char* name, const char* newName) {
    if (name == nullptr) return ZARN_INVALID_ARG;
    zarn_status status = ZARN_NOT_FOUND;
    {
        std::scoped_lock guard(traceLock());
        // A null newName gives the next numbered backup.
        if (TargetPtr t = findTarget(name); t != nullptr) status = rotateTargetStatus(*t, newName);
    }
    // Recorded after the release: the trace lock is the innermost lock of the library.
    return recorded("_qenTrace_RotateLog", status);
}

zarn_status _qenTrace_RedirectLogTarget(const char* name, FILE* logfile, FILE** previous) {
    if (name == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock guard(traceLock());
    TargetPtr t = findTarget(name);
    if (t == nullptr) return ZARN_NOT_FOUND;
    if (previous != nullptr) *previous = t->fp;
    t->fp = logfile;
    // The new stream belongs to the caller. A stream the trace had opened is handed back through
    // previous and is not closed here.
    t->ownsStream = false;
    return ZARN_OK;
}

trace_mask _qenTrace_GetGlobalMask() {
    return gMask.load();
}

zarn_status _qenTrace_SetTraceBufferSize(zarn_int size) {
    std::scoped_lock guard(traceLock());
    // Size 0 discards the buffer and every line in it.
    if (size == 0) {
        state().gTraceBuffer.reset();
        return ZARN_OK;
    }
    if (size < kMinimumBufferSize) size = kMinimumBufferSize;
    try {
        if (state().gTraceBuffer == nullptr) state().gTraceBuffer = std::make_unique<TraceBuffer>();
    } catch (const std::bad_alloc&) {
        return ZARN_NO_MEMORY;
    }
    // Shrinking takes effect at once by dropping the oldest lines.
    state().gTraceBuffer->maxsize = size;
    trimBuffer(*state().gTraceBuffer);
    return ZARN_OK;
}

zarn_int _qenTrace_GetTraceBufferSize() {
    std::scoped_lock guard(traceLock());
    return state().gTraceBuffer == nullptr ? 0 : static_cast<zarn_int>(state().gTraceBuffer->maxsize);
}

zarn_status _qenTrace_GetBufferedLines(Dpa** lines, zarn_bool clear) {
    if (lines == nullptr) return ZARN_INVALID_ARG;
    std::scoped_lock guard(traceLock());
    if (state().gTraceBuffer == nullptr) return ZARN_NOT_FOUND;
    Dpa* out =
        _zarnDpa_Create(static_cast<zarn_int>(std::max<std::size_t>(state().gTraceBuffer->lines.size(), 1)));
    if (out == nullptr) return ZARN_NO_MEMORY;
    for (const std::string& line : state().gTraceBuffer->lines) {
        char* copy = strdup(line.c_str());
        // On failure, the copies made so far are freed and the buffer is left as it was.
        if (copy == nullptr || _zarnDpa_Add(out, copy) != ZARN_OK) {
            std::free(copy);
            _qenTrace_FreeBufferedLines(out);
            return ZARN_NO_MEMORY;
        }
    }
    // The buffer is cleared only after every line was copied.
    if (clear == ZARN_TRUE) {
        state().gTraceBuffer->lines.clear();
        state().gTraceBuffer->currentsize = 0;
    }
    *lines = out;
    return ZARN_OK;
}

void _qenTrace_FreeBufferedLines(Dpa* lines) {
    if (lines == nullptr) return;
    // Each element came from strdup, so each is freed with free before the array.
    for (zarn_int i = 0; i < lines->nU; ++i) std::free(lines->a[i]);
    _zarnDpa_Destroy(lines);
}

void _qenTrace_SetDoMillis(zarn_bool doMillis) {
    // Only ever switched off: the server's reply may ask for plain seconds, nothing turns them back.
    if (doMillis == ZARN_FALSE) doMill.store(false);
}

void _qenTrace_AllowTimeOutput(zarn_bool allow) {
    doTime.store(allow == ZARN_TRUE);
}

void _qenTrace_GetTimeString(char* buffer, std::size_t size) {
    _zarn_GetCurrentLocalTimeStr(buffer, size);
}

// Writes "YYYY-MM-DD hh:mm:ss" plus ".mmm" when asked, and a space. For example, 45,600,000
// nanoseconds give ".045". Returns the length written.
zarn_int _zarn_logTimeMillisIntoBuf(char* buffer, zarn_int bufferSize, zarn_bool doMillis) {
    if (buffer == nullptr || bufferSize <= 0) return 0;
    // Lines come many per second: the date and time part is formatted once per second (per
    // thread, so no lock) and only the milliseconds are added per line.
    struct SecondText {
        bool valid = false;
        zarn_long second = 0;
        int length = 0;
        char text[40] = "";
    };
    thread_local SecondText cached;
    zarn_long seconds = 0;
    zarn_long nanos = 0;
    _zarn_GetCurrentTime(&seconds, &nanos);
    if (!cached.valid || cached.second != seconds) {
        LocalTime lt;
        // A local-time failure gives an empty prefix and 0.
        if (_zarn_GetLocalTime(seconds, &lt) != ZARN_OK) {
            buffer[0] = '\0';
            return 0;
        }
        cached.length = _zarn_snprintf(cached.text, sizeof cached.text, "%04d-%02d-%02d %02d:%02d:%02d", lt.year,
                                       lt.month, lt.day, lt.hour, lt.minute, lt.second);
        cached.second = seconds;
        cached.valid = true;
    }
    const auto millis = static_cast<int>(nanos / 1000000);
    char line[48];
    int n = cached.length;
    std::memcpy(line, cached.text, static_cast<std::size_t>(n));
    if (doMillis == ZARN_TRUE) {
        line[n++] = '.';
        line[n++] = static_cast<char>('0' + millis / 100);
        line[n++] = static_cast<char>('0' + millis / 10 % 10);
        line[n++] = static_cast<char>('0' + millis % 10);
    }
    line[n++] = ' ';
    // Cut to the buffer like a formatted write would be.
    if (n >= bufferSize) n = bufferSize - 1;
    std::memcpy(buffer, line, static_cast<std::size_t>(n));
    buffer[n] = '\0';
    return n;
}

zarn_status _qenClientTrace_Init() {
    std::scoped_lock guard(traceLock());
    gTraceFunctionInSharedMode = _qenClientTrace_ForSharedMode;
    return ZARN_OK;
}

void _qenClientTraceV(zarn_short target, const char* format, va_list args) {
    // Target 0 switches client tracing off.
    if (target == 0 || format == nullptr) return;
    std::scoped_lock guard(traceLock());
    clientTraceLocked(target, format, args);
}

void _qenClientTrace(zarn_short target, const char* format, ...) {
    va_list args;
    va_start(args, format);
    _qenClientTraceV(target, format, args);
    va_end(args);
}

void _qenClientTrace_ForSharedMode(trace_item /*ignored*/, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Always target 2: the trace file when set, standard error otherwise. The item is ignored.
    _qenClientTraceV(2, format, args);
    va_end(args);
}

namespace {

zarn_status setTraceFile(const char* fileName) {
    std::scoped_lock guard(traceLock());
    if (fileName != nullptr) {
        // A second file is refused until the first is closed with a null name.
        if (state().gTraceFileStream != nullptr) {
            clientTraceLine(2, "The trace file has already been set to: %s", state().gTraceFileName.c_str());
            return ZARN_ILLEGAL_STATE;
        }
        FILE* fp = std::fopen(fileName, "a");
        if (fp == nullptr) return ZARN_IO_FAILED;
        try {
            state().gTraceFileName = fileName;
        } catch (const std::bad_alloc&) {
            std::fclose(fp);
            return ZARN_NO_MEMORY;
        }
        state().gTraceFileStream = fp;
        // Written into the new file, since clientStream prefers it once set.
        clientTraceLine(2, "zarn_setTraceFile invoked with fileName=%s", fileName);
        return ZARN_OK;
    }
    if (state().gTraceFileStream != nullptr) {
        // The closing notice goes into the file that is about to close.
        clientTraceLine(2, "zarn_setTraceFile invoked with fileName=null");
        std::fclose(state().gTraceFileStream);
        state().gTraceFileStream = nullptr;
        state().gTraceFileName.clear();
    }
    return ZARN_OK;
}

}  // namespace

zarn_status _qenClientTrace_setTraceFile(const char* fileName) {
    return recorded("_qenClientTrace_setTraceFile", setTraceFile(fileName));
}

void _qenClientTrace_Destroy() {
    std::scoped_lock guard(traceLock());
    for (const auto& t : state().targets) {
        // Every target is marked removed and only streams opened here are closed; caller streams
        // stay open.
        t->removed = true;
        closeOwnedStream(*t);
    }
    state().targets.clear();
    recomputeMask();
    state().gTraceBuffer.reset();
    if (state().gTraceFileStream != nullptr) {
        std::fclose(state().gTraceFileStream);
        state().gTraceFileStream = nullptr;
    }
    state().gTraceFileName.clear();
}

void _qenClientTrace_SetStreams(FILE* out, FILE* err) {
    std::scoped_lock guard(traceLock());
    state().clientOut = out;
    state().clientErr = err;
}

zarn_status _qenTrace_MsgPrint(FILE* outfile, char** outbuf, zarn_int* maxlen, zarn_int needlen,
                               const char* format, ...) {
    if (format == nullptr) return ZARN_INVALID_ARG;
    va_list args;
    va_start(args, format);
    zarn_status status = ZARN_OK;
    if (outfile != nullptr) {
        if (std::vfprintf(outfile, format, args) < 0) status = ZARN_IO_FAILED;
    } else if (outbuf == nullptr || *outbuf == nullptr || maxlen == nullptr) {
        status = ZARN_INVALID_ARG;
    } else if (*maxlen - 8 <= needlen) {
        status = ZARN_INSUFFICIENT_BUFFER;
    } else {
        int written = _zarn_vsnprintf(*outbuf, static_cast<std::size_t>(*maxlen), format, args);
        *outbuf += written;
        *maxlen -= written;
    }
    va_end(args);
    return status;
}

}  // namespace qen
