#pragma once

#include <QList>
#include <QObject>

class QSocketNotifier;

namespace tarnvale::ui::models {

// Turns SIGTERM, SIGINT and SIGHUP into a Qt signal on the thread that created the watcher.
// The handler only writes the signal number into a pipe; a QSocketNotifier reads it in the
// event loop. One watcher per process.
class UnixSignalWatcher : public QObject {
    Q_OBJECT

public:
    explicit UnixSignalWatcher(QObject* parent = nullptr);
    ~UnixSignalWatcher() override;

    // Installs the handler for each signal; false if the pipe or a handler failed.
    bool watch(const QList<int>& signal_numbers);
    // SIGTERM, SIGINT and SIGHUP.
    bool watchTerminationSignals();

signals:
    void unixSignal(int signal_number);

private slots:
    void handleReadable();

private:
    QSocketNotifier* notifier_ = nullptr;
    QList<int> watched_;
};

}  // namespace tarnvale::ui::models
