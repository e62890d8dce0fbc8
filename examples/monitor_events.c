/* monitor_events: a small libqen program. It logs in to a server, subscribes to one topic with a
 * message selector, and prints each message its listener receives, until it has printed COUNT
 * messages (0: until the connection is lost or the program is interrupted).
 *
 *   monitor_events [-server URL] [-user NAME] [-password PASSWORD]
 *                  [-topic TOPIC] [-selector TEXT] [-count N]
 *
 * Defaults: tcp://localhost:7222, user "admin" without password, topic "$sys.monitor.>", no
 * selector, no limit. Exit status: 0 when COUNT messages arrived, 1 when the connection was lost
 * first, 2 for a bad command line, 3 when logging in or subscribing failed.
 *
 * Build against an installed libqen with either of
 *   cc -o monitor_events monitor_events.c $(pkg-config --cflags --libs zarn)
 *   find_package(zarn) and target_link_libraries(monitor_events PRIVATE zarn::qen)
 *
 * Threads: main logs in, subscribes and then waits; the session's dispatcher thread runs
 * onMessage; the connection's reader thread runs onException. They share struct Progress, under
 * its mutex. */
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zarn/zarn.h>

struct Progress {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    long wanted;   /* 0: no limit */
    long received; /* messages printed so far */
    int lost;      /* set when the connection is gone */
};

/* Thread: the session's dispatcher, one message at a time. The message is this function's to
 * destroy. A listener must not close its own connection or session, and should return soon:
 * no other message of the session is delivered while it runs. */
static void onMessage(zarnMsgConsumer consumer, zarnMsg msg, void* closure) {
    struct Progress* progress = closure;
    (void)consumer;

    pthread_mutex_lock(&progress->lock);
    const int print = progress->wanted == 0 || progress->received < progress->wanted;
    const long number = ++progress->received;
    pthread_mutex_unlock(&progress->lock);

    if (print) {
        /* The destination handle belongs to the message: it is not destroyed here. */
        zarnDestination destination = 0;
        char topic[256] = "?";
        if (zarnMsg_GetDestination(msg, &destination) == ZARN_OK && destination != 0) {
            zarnDestination_GetName(destination, topic, (zarn_int)sizeof topic);
        }
        printf("message %ld on %s:\n", number, topic);
        zarnMsg_Print(msg);
        printf("\n");
        fflush(stdout);
    }
    zarnMsg_Destroy(msg);

    pthread_mutex_lock(&progress->lock);
    if (progress->wanted != 0 && progress->received >= progress->wanted) {
        pthread_cond_signal(&progress->changed);
    }
    pthread_mutex_unlock(&progress->lock);
}

/* Thread: the connection's reader. A switch to another server of a fault-tolerant list is not a
 * loss; anything else is. */
static void onException(zarnConnection connection, zarn_status status, void* closure) {
    struct Progress* progress = closure;
    (void)connection;
    if (status == ZARN_SERVER_RECONNECTED) return;
    fprintf(stderr, "monitor_events: connection lost: %s\n", zarnStatus_GetText(status));
    pthread_mutex_lock(&progress->lock);
    progress->lost = 1;
    pthread_cond_signal(&progress->changed);
    pthread_mutex_unlock(&progress->lock);
}

/* Reports a failed call with the calling thread's error text. The context is cleared by the next
 * library call, so it is read first. */
static void report(const char* what, zarn_status status) {
    const char* text = NULL;
    if (zarnErrorContext_GetLastErrorString(0, &text) != ZARN_OK || text == NULL) text = "";
    fprintf(stderr, "monitor_events: %s failed: %s%s%s\n", what, zarnStatus_GetText(status),
            text[0] != '\0' ? ": " : "", text);
}

static int usage(void) {
    fprintf(stderr, "usage: monitor_events [-server URL] [-user NAME] [-password PASSWORD]\n"
                    "                      [-topic TOPIC] [-selector TEXT] [-count N]\n");
    return 2;
}

int main(int argc, char** argv) {
    const char* url = "tcp://localhost:7222";
    const char* user = "admin";
    const char* password = NULL;
    const char* topicName = "$sys.monitor.>";
    const char* selector = NULL;
    long wanted = 0;
    for (int i = 1; i < argc; i += 2) {
        if (i + 1 >= argc) return usage();
        const char* value = argv[i + 1];
        if (strcmp(argv[i], "-server") == 0) {
            url = value;
        } else if (strcmp(argv[i], "-user") == 0) {
            user = value;
        } else if (strcmp(argv[i], "-password") == 0) {
            password = value;
        } else if (strcmp(argv[i], "-topic") == 0) {
            topicName = value;
        } else if (strcmp(argv[i], "-selector") == 0) {
            selector = value;
        } else if (strcmp(argv[i], "-count") == 0) {
            char* end = NULL;
            wanted = strtol(value, &end, 10);
            if (end == value || *end != '\0' || wanted < 0) return usage();
        } else {
            return usage();
        }
    }

    struct Progress progress = {.wanted = wanted};
    pthread_mutex_init(&progress.lock, NULL);
    pthread_cond_init(&progress.changed, NULL);

    /* This thread's error context, so that failures come with a text. */
    zarnErrorContext errors = 0;
    zarnErrorContext_Create(&errors);

    int exitStatus = 3;
    zarnConnection connection = 0;
    zarnSession session = 0;
    zarnTopic topic = 0;
    zarnMsgConsumer consumer = 0;
    zarn_status status = zarnConnection_Create(&connection, url, NULL, user, password);
    if (status != ZARN_OK) {
        report("login", status);
        goto done;
    }
    status = zarnConnection_SetExceptionListener(connection, onException, &progress);
    if (status == ZARN_OK) {
        status = zarnConnection_CreateSession(connection, &session, ZARN_FALSE, ZARN_NO_ACKNOWLEDGE);
    }
    if (status == ZARN_OK) status = zarnTopic_Create(&topic, topicName);
    if (status == ZARN_OK) {
        /* The selector is compiled here; one that does not compile gives ZARN_INVALID_SELECTOR. */
        status = zarnSession_CreateConsumer(session, &consumer, topic, selector, ZARN_FALSE);
    }
    if (status == ZARN_OK) status = zarnMsgConsumer_SetMsgListener(consumer, onMessage, &progress);
    if (status == ZARN_OK) status = zarnConnection_Start(connection);
    if (status != ZARN_OK) {
        report("subscribing", status);
        goto done;
    }
    printf("subscribed to %s%s%s\n", topicName, selector != NULL ? " with selector " : "",
           selector != NULL ? selector : "");
    fflush(stdout);

    pthread_mutex_lock(&progress.lock);
    while (!progress.lost && (wanted == 0 || progress.received < wanted)) {
        pthread_cond_wait(&progress.changed, &progress.lock);
    }
    exitStatus = progress.lost ? 1 : 0;
    pthread_mutex_unlock(&progress.lock);

done:
    /* Closing the connection closes its session and consumer and waits for a running listener. */
    if (connection != 0) zarnConnection_Close(connection);
    if (topic != 0) zarnTopic_Destroy(topic);
    zarnErrorContext_Close(errors);
    zarn_Close();
    pthread_cond_destroy(&progress.changed);
    pthread_mutex_destroy(&progress.lock);
    return exitStatus;
}
