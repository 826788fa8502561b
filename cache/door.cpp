// Door of the cache framework: see door.h.
#include "door.h"

#include <QtGlobal>

void Door::open()
{
    {
        std::lock_guard<std::mutex> g(gate);
        if (current != State::Closed)
            return;
        current = State::Open;
    }
    changed.notify_all();
}

void Door::enter()
{
    {
        std::unique_lock<std::mutex> g(gate);
        changed.wait(g, [this] { return current == State::Open; });
    }
    // The gate is released before the room is taken: the controller locks a
    // door and then takes its room, so holding the gate while waiting for the
    // room would invert that order.
    room.lock();
}

void Door::leave()
{
    room.unlock();
}

void Door::lock()
{
    std::unique_lock<std::mutex> g(gate);
    changed.wait(g, [this] { return current != State::Locked; });
    current = State::Locked;
}

void Door::unlock()
{
    {
        std::lock_guard<std::mutex> g(gate);
        Q_ASSERT(current == State::Locked);
        current = State::Closed;
    }
    changed.notify_all();
}

void Door::lockRoom()
{
    room.lock();
}

void Door::unlockRoom()
{
    room.unlock();
}

Door::State Door::state() const
{
    std::lock_guard<std::mutex> g(gate);
    return current;
}
