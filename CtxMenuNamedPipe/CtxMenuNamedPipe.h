#pragma once

// The client's end of the context-menu command channel.
//
// File-manager actions (through tarnvale-send) hand files to the running client
// over a Unix-domain socket named "TarnvalePipe" in $XDG_RUNTIME_DIR (or, when
// that is unusable, in a folder private to the user under the temp directory).
// Each connection carries exactly one message:
//
//   byte 0      command code (CommandTypes), a signed 8-bit value
//   bytes 1..   zero or more paths, each as '"' + path bytes + '"', back to back
//   last byte   0
//
// at most MAX_MESSAGE_SIZE bytes. Path bytes are in the file-system encoding
// (QFile::encodeName / QFile::decodeName), so non-ASCII names arrive intact.
//
// The listener thread emits sendCommand(code, paths) once per valid message;
// connect it to a GUI-thread object and the call arrives queued. Malformed
// messages are refused with a debug line (category "tarnvale.ctxmenu").

#include <QString>
#include <QStringList>
#include <QThread>
#include <atomic>

class CtxMenuNamedPipe : public QThread {
    Q_OBJECT

public:
    enum CommandTypes {
        SendViaEmail = 1,       // put the paths into the mail form
        CopyToStorageRoot = 2,  // storage form, uploaded into the root folder at once
        CopyToStorage = 3,      // put the paths into the storage form
    };
    Q_ENUM(CommandTypes)

    // Code a second copy of the client sends to ask the running copy only to
    // show its window (the window treats every code other than 1-3 so).
    static constexpr int SHOW_WINDOW = 0;

    // Largest message, terminator included.
    static constexpr int MAX_MESSAGE_SIZE = 10000;

    // Listens on socketPath().
    CtxMenuNamedPipe();
    // Listens on the given socket path (its folder must be private to the user).
    explicit CtxMenuNamedPipe(const QString& socket_path);
    // Stops the listener and waits for the thread.
    ~CtxMenuNamedPipe() override;

    // Wakes the listener and makes run() return; safe from any thread.
    void stop();

    // True while the socket is bound and served.
    bool isListening() const { return listening_.load(); }
    QString getSocketPath() const { return socket_path_; }

    // Where the running client listens: $XDG_RUNTIME_DIR/TarnvalePipe, or
    // <temp>/tarnvale-<uid>/TarnvalePipe when the runtime folder is unset, not
    // absolute, missing, or not private to this user.
    static QString socketPath();

    // Builds one message. Returns an empty array and sets *error when a path
    // cannot be carried (empty, holds '"' or a zero byte, not representable in
    // the file-system encoding), the code does not fit in a byte, or the
    // message would exceed MAX_MESSAGE_SIZE.
    static QByteArray encodeMessage(int code, const QStringList& paths, QString* error = nullptr);

    // Parses one received message (terminator included). Returns false and sets
    // *error for an empty, oversize or unterminated message or one whose paths
    // are not all quoted correctly.
    static bool parseMessage(const QByteArray& message, int* code, QStringList* paths,
                             QString* error = nullptr);

    // Connects to the running client, writes one message and closes. Returns
    // false and sets *error (a sentence for the user) when the message cannot
    // be built, no client is listening, or the write fails. An empty
    // socket_path means socketPath().
    static bool sendMessage(int code, const QStringList& paths, QString* error = nullptr,
                            const QString& socket_path = QString());

    // Reads one message from a connected socket and handles it as the listener does (a valid
    // one is emitted as sendCommand); the caller closes the socket. The listener's own path
    // for each connection, open to tests and fuzzing over a socket pair.
    void serveClient(int client_fd);

signals:
    // One emission per valid message, from the listener thread.
    void sendCommand(int command, QStringList files);
    // The socket is bound and accepting (from the listener thread).
    void listening();
    // The listener could not start and has ended (from the listener thread).
    void listenFailed(QString reason);

protected:
    void run() override;

private:
    bool readMessage(int client_fd, QByteArray* message);

    // Code of the last valid command received.
    CommandTypes code = SendViaEmail;
    // The serving loop runs while this is true.
    std::atomic<bool> isRun{true};

    std::atomic<bool> listening_{false};
    QString socket_path_;
    int wake_fds_[2] = {-1, -1};  // written to by stop() to interrupt a blocking wait
};
