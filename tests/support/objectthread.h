#pragma once

#include <QObject>
#include <QThread>

// Runs an object in a thread of its own for the guard's lifetime, as the client runs its workers, and moves
// it back to the main thread before the thread ends so that the object can be destroyed there.
class ObjectThread
{
public:
    ObjectThread(QObject *object, const QString &name);
    ~ObjectThread();
    ObjectThread(const ObjectThread &) = delete;
    ObjectThread &operator=(const ObjectThread &) = delete;

    // Keeps the thread busy until release(), so that queued requests wait.
    void block();
    void release();

private:
    QObject *m_object;
    QThread m_thread;
    bool m_blocked = false;
    struct Gate;
    Gate *m_gate = nullptr;
};
