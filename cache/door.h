// Wake-up gate between a worker and the level it reads from, with a room that
// the worker holds for the length of one step.
#pragma once

#include <condition_variable>
#include <mutex>

// States: closed (new door), open (after open()), locked (after lock()).
// Built on one mutex and condition variable rather than two semaphores; every
// wait here is woken by the transition it waits for: enter() by open(),
// lock() by unlock() or open().
class Door
{
public:
    enum class State
    {
        Closed,
        Open,
        Locked
    };

    Door() = default;
    Door(const Door&) = delete;
    Door& operator=(const Door&) = delete;

    // Closed -> open; an open or locked door is left as it is.
    void open();
    // Waits until the door is open, then takes the room (the door stays
    // open). The caller holds the room until leave().
    void enter();
    void leave();
    // Waits until the door is open or closed, then locks it: enter() blocks
    // until unlock() and open().
    void lock();
    // Locked -> closed. The door must be locked.
    void unlock();

    // The controller takes the room to wait until the worker that enters this
    // door is between two steps, and keeps it while it touches the heaps.
    void lockRoom();
    void unlockRoom();

    State state() const;

private:
    mutable std::mutex gate;
    std::condition_variable changed;
    State current = State::Closed;
    std::mutex room;
};
