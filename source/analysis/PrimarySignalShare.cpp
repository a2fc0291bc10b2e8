/*
 * Lets concurrent callers with equal keys share one signal: the first makes it outside the lock
 * while the others wait. The list holds only weak pointers, so a signal lives as long as some
 * caller keeps it. Expired entries are dropped on each pass of the search.
 */
#include "PrimarySignalShare.h"

#include <algorithm>

namespace crv
{

PrimarySignalShare::Signal PrimarySignalShare::get (const Key& key, const std::function<Signal()>& make)
{
    std::unique_lock<std::mutex> guard (lock);
    for (;;)
    {
        entries.erase (std::remove_if (entries.begin(), entries.end(),
                                       [] (const Entry& e) { return ! e.making && e.signal.expired(); }),
                       entries.end());
        const auto found = std::find_if (entries.begin(), entries.end(), [&key] (const Entry& e) { return e.key == key; });
        if (found == entries.end())
            break;
        if (auto signal = found->signal.lock())
            return signal;
        // Once woken, search again: if making failed or gave null, this caller becomes the maker.
        made.wait (guard);
    }

    entries.push_back ({ key, {}, true });
    guard.unlock();

    Signal signal;
    try
    {
        signal = make();
    }
    catch (...)
    {
        guard.lock();
        entries.erase (std::find_if (entries.begin(), entries.end(), [&key] (const Entry& e) { return e.making && e.key == key; }));
        made.notify_all();
        throw;
    }

    guard.lock();
    // Searched anew, as other callers may have changed the vector while it was unlocked.
    const auto entry = std::find_if (entries.begin(), entries.end(), [&key] (const Entry& e) { return e.making && e.key == key; });
    entry->making = false;
    entry->signal = signal;
    made.notify_all();
    return signal;
}

} // namespace crv
