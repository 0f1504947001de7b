/*
 * Moves an object onto a dedicated QThread for the guard's lifetime and can stall that thread on
 * demand. block() queues a call that signals entered and then waits on open, so when block()
 * returns the thread is stuck and later queued calls wait; release() lets it go. The destructor
 * releases the thread, moves the object home from inside its thread, and then stops the thread.
 */
#include "objectthread.h"

#include <QCoreApplication>
#include <QSemaphore>

struct ObjectThread::Gate
{
    QSemaphore entered;
    QSemaphore open;
};

ObjectThread::ObjectThread(QObject *object, const QString &name) : m_object(object), m_gate(new Gate)
{
    m_thread.setObjectName(name);
    object->moveToThread(&m_thread);
    m_thread.start();
}

ObjectThread::~ObjectThread()
{
    release();
    QThread *home = QCoreApplication::instance()->thread();
    QObject *object = m_object;
    QMetaObject::invokeMethod(
        object, [object, home] { object->moveToThread(home); }, Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    // Moving re-registers the object's timers through a queued call; run it before the object goes.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
    delete m_gate;
}

void ObjectThread::block()
{
    if (m_blocked)
        return;
    m_blocked = true;
    Gate *gate = m_gate;
    QMetaObject::invokeMethod(m_object, [gate] {
        gate->entered.release();
        gate->open.acquire();
    });
    m_gate->entered.acquire();
}

void ObjectThread::release()
{
    if (!m_blocked)
        return;
    m_blocked = false;
    m_gate->open.release();
}
