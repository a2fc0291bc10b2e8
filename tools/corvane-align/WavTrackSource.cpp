/*
 * Hands out block readers that each deliver a single channel of a WAV file. Every call to open
 * builds a new reader with its own WavBlockReader from the stored file, facts and channel.
 */
#include "WavTrackSource.h"

namespace crv::align
{

namespace
{
    class TrackBlockReader : public ClipBlockReader
    {
    public:
        TrackBlockReader (const juce::File& file, const WavFacts& facts, int channel)
            : reader (file, facts), channels { channel }
        {
        }

        bool read (juce::AudioBuffer<float>& into, int first, int count) override
        {
            // Failure is reported through the return value, so a std::runtime_error from the block
            // reader becomes false here.
            try
            {
                reader.read (first, channels, into, 0, count);
                return true;
            }
            catch (const std::runtime_error&)
            {
                return false;
            }
        }

    private:
        WavBlockReader reader;
        const std::vector<int> channels;
    };
}

WavTrackSource::WavTrackSource (const juce::File& fileToRead, const WavFacts& wav, int track)
    : file (fileToRead), facts (wav), channel (track)
{
}

std::unique_ptr<ClipBlockReader> WavTrackSource::open() const
{
    return std::make_unique<TrackBlockReader> (file, facts, channel);
}

} // namespace crv::align
