#pragma once

#include "AnalysisSignal.h"
#include "Clip.h"

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace crv
{

/** The primary mixdown at the analysis rate, shared by analyses that run at the same time
    against the same primaries for targets that start at the same instant, at the same rate and
    length (the tracks of one take): made once and held while any of them runs, instead of once
    per target. Thread-safe; an analysis asking while another makes it waits for that one. */
class PrimarySignalShare
{
public:
    using Signal = std::shared_ptr<const AnalysisSignal>;

    struct Key
    {
        std::vector<const Clip*> primaries;
        double rate = 0.0, position = 0.0;
        size_t length = 0;

        bool operator== (const Key& other) const
        {
            return primaries == other.primaries && rate == other.rate && position == other.position && length == other.length;
        }
    };

    /** The signal of key: the one a running analysis holds, or else what make gives (null when
        it was cancelled; the next to ask then makes it again). */
    Signal get (const Key& key, const std::function<Signal()>& make);

private:
    struct Entry
    {
        Key key;
        std::weak_ptr<const AnalysisSignal> signal;
        bool making = false;
    };

    std::mutex lock;
    std::condition_variable made;
    std::vector<Entry> entries;
};

} // namespace crv
