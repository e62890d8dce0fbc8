// zarnmonitor: start-up, command line, the consumer listener and the event printer.
//
// Threads: the main thread runs start-up and the login; the session dispatcher runs
// onMonitorMsg; the printer thread (printerFunc) prints. Locks: dpaLock guards the input
// hand-off array and printerWaiting; printLock is held while one event is printed.
#pragma once

#include <cstdio>

#include "zarn/zarn.h"

inline constexpr int kMaxTopics = 256;
// Events the listener hands over before it waits for the printer: with the batch being printed
// the tool holds at most twice this many (README, "Memory").
inline constexpr int kHandoffBound = 1000;

// The tool's state, filled by parseCommandLine before any other thread starts.
extern char* topicNames[kMaxTopics];
extern char* selectors[kMaxTopics];
extern zarn_int topicCount;
extern char* initServerUrl;
extern char* initUserName;
extern char* initUserPass;
extern char userPassword[300];
extern char sslPassword[300];
extern zarnSSLParams sslParams;
extern zarnConnection connection;
// Handles the login step creates (session, topics, consumers); 0 while absent.
extern zarn_uint session;
extern zarnTopic topics[kMaxTopics];
extern zarn_uint subscribers[kMaxTopics];
// Read by the printer thread without a lock; written only before it starts.
extern zarn_bool shortConnection;
// -json: events as JSON lines; every other line of the tool goes to standard error.
extern zarn_bool jsonOutput;
// -connect_timeout: each connection attempt (TCP connect, TLS and opening handshake, login
// reply) is given up after this long. The library tries each server twice, 0.5 s apart, so a
// silent server ends the login within 10 s by default (the library alone would wait forever).
inline constexpr zarn_int kDefaultConnectTimeoutMs = 4000;
extern zarn_int connectTimeoutMs;

// The whole program; main only calls this.
int monitorMain(int argc, char** argv);

// Fills the globals from the command line; prints help and exits 0, or exits -2 on errors.
void parseCommandLine(int argc, char** argv);
void usage();
void ssl_usage();
// The help screen of the options for scripts and operators (-helpscript).
void script_usage();

// Reads a password from the terminal without echo into buffer (size bytes).
zarn_status _getNoEcho(const char* prompt, char* buffer, int size);

// Creates the hand-off arrays, their lock and condition, the print lock and starts the
// printer thread. False on any failure.
bool startPrinter();

// Where events are printed (default standard output). Set before the printer starts.
void setMonitorOutput(FILE* out);
// Whether that output is a terminal: text from the server is then printed with its control
// characters escaped. Set before the printer starts.
void setMonitorTerminal(bool terminal);

// Consumer listener (consumer is the consumer handle): hands msg, now owned by the tool, to
// the printer; waits first while kHandoffBound events wait for it. Thread: dispatcher.
void onMonitorMsg(zarn_uint consumer, zarnMsg msg, void* closure);

// The printer thread's body. Thread: printer.
void* printerFunc(void* arg);

// Waits until every handed-over event has been printed and the printer waits for more; false
// when the printer made no progress for timeoutMs.
bool waitPrinterIdle(zarn_long timeoutMs);

// The one way the tool ends once the library runs: with drain, every event already handed to the
// printer is printed first; then `finalLine` (null: none) goes out with the print lock held to the
// end, so nothing is printed after it, and the process ends without static destructors, which
// the library's threads could still reach. Any thread that holds no lock of the tool (the loss
// listener runs on the link's reader). A second caller waits on the print lock until the first
// has ended the process.
[[noreturn]] void endTool(int status, const char* finalLine, bool drain);

// Prints one event and destroys it. Thread: printer, printLock held.
void printMsg(zarnMsg msg);
// The application message an event carries in its "message_bytes" field, decoded (the caller
// destroys it), or null when it carries none that decodes.
zarnMsg decodeEmbedded(zarnMsg event);
// One field value, no newline.
void print_field(const zarnMsgField* field);
// The "-short" connection line; nothing when user or host is missing.
void printConnection(zarnMsg msg);
// qsort comparison of two name pointers, case-insensitive; null equals anything.
int _compare(const void* a, const void* b);
