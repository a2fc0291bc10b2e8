#include "FileClipSource.h"
#include "HiddenChunkStream.h"

#include <stdexcept>

namespace crv::align
{

namespace
{
    class FileBlockReader : public ClipBlockReader
    {
    public:
        explicit FileBlockReader (const juce::File& file)
        {
            // Opened as the input was checked: by the name's extension, the XML chunks kept from
            // the framework's parser (which can loop on them).
            formats.registerBasicFormats();
            for (auto* format : formats)
                if (reader == nullptr && format->canHandleFile (file))
                    reader.reset (format->createReaderFor (new HiddenChunkStream (file), true));
            if (reader == nullptr)
                throw std::runtime_error ((file.getFullPathName() + ": can no longer be read").toStdString());
        }

        bool read (juce::AudioBuffer<float>& into, int first, int count) override
        {
            // The framework's conversion of each sample does not depend on the block it is read in.
            return reader->read (&into, 0, count, first, true, true);
        }

    private:
        juce::AudioFormatManager formats;
        std::unique_ptr<juce::AudioFormatReader> reader;
    };
}

FileClipSource::FileClipSource (const juce::File& fileToRead, int channelCount, int frameCount)
    : file (fileToRead), channels (channelCount), frames (frameCount)
{
}

std::unique_ptr<ClipBlockReader> FileClipSource::open() const
{
    return std::make_unique<FileBlockReader> (file);
}

} // namespace crv::align
