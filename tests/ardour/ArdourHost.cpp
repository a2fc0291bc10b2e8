/*
 * Drives Ardour's command-line tools so that tests can run Corvane in a real host and measure the
 * result. makeSession records a two-track session through a generated Lua script, then overwrites
 * the recorded takes with test audio. storePluginState and pluginState write and read the
 * plug-in's state in the saved session document, and render exports the session and returns audio
 * lined up with the boom's take. Order matters: both tools rely on the environment set by the
 * constructor, and render uses the take length that makeSession leaves in recorded. Recording and
 * exporting are tried again on failure, counted in retries, and hostFault uses fit to turn down
 * exports the host itself spoiled.
 */
#include "ArdourHost.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>

namespace crv::test
{

namespace
{
    const char* const luaTool = "/usr/bin/ardour7-lua";
    const char* const exportTool = "/usr/bin/ardour7-export";

    /** The session script: two tracks, Corvane on "Boom" with its side-chain fed by "Lav", both
        recorded from the Dummy backend for a while, then saved. */
    const char* const sessionScript = R"LUA(
AudioEngine:set_backend ("None (Dummy)", "", "")
local s = create_session ("%DIR%", "%NAME%", %RATE%)
assert (s ~= nil, "no session")
local order = ARDOUR.PresentationInfo.max_order
local lav = Session:new_audio_track (%CH%, %CH%, nil, 1, "Lav", order, ARDOUR.TrackMode.Normal, true):front ()
local boom = Session:new_audio_track (%CH%, %CH%, nil, 1, "Boom", order, ARDOUR.TrackMode.Normal, true):front ()
boom:set_strict_io (%STRICT%)
local p = ARDOUR.LuaAPI.new_plugin (Session, "Corvane", ARDOUR.PluginType.VST3, "")
assert (not p:isnil (), "Corvane was not found")
assert (boom:add_processor_by_index (p, 0, nil, true) == 0, "Corvane was not inserted")
lav:output ():disconnect_all (nil)
if %SC% > 0 then
  boom:add_sidechain (p)
  local sc = p:to_insert ():sidechain_input ()
  while sc:n_ports ():n_audio () < %SC% do sc:add_port ("", nil, ARDOUR.DataType ("audio")) end
  while sc:n_ports ():n_audio () > %SC% do sc:remove_port (sc:audio (sc:n_ports ():n_audio () - 1), nil) end
  for i = 0, %SC% - 1 do lav:output ():audio (math.min (i, %CH% - 1)):connect (sc:audio (i):name ()) end
end
for _, t in ipairs ({ lav, boom }) do t:rec_enable_control ():set_value (1, PBD.GroupControlDisposition.NoGroup) end
Session:maybe_enable_record (false)
Session:request_roll (ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (%MICROSECONDS%)
Session:request_stop (false, false, ARDOUR.TransportRequestSource.TRS_UI)
ARDOUR.LuaAPI.usleep (300000)
Session:disable_record (false, false)
for _, t in ipairs ({ lav, boom }) do t:rec_enable_control ():set_value (0, PBD.GroupControlDisposition.NoGroup) end
-- Ardour connects a new track's outputs to the master from a thread of its own, sometimes after
-- this script has saved: connect them here so every channel of the boom reaches the master.
local mi = Session:master_out ():input ()
local bo = boom:output ()
for i = 0, bo:n_ports ():n_audio () - 1 do
  bo:audio (i):connect (mi:audio (i % mi:n_ports ():n_audio ()):name ())
end
Session:save_state ("", false, false, false, false, false)
print ("CRV-SESSION-SAVED")
close_session ()
)LUA";

    // Returns true once the process has started and ended, whatever its exit code, so callers must
    // test exitCode as well. On false exitCode is left untouched, which is why callers set it to
    // -1 first. Standard output and standard error arrive mixed in output.
    bool runTool (const juce::StringArray& command, int timeoutMs, juce::String& output, int& exitCode)
    {
        juce::ChildProcess process;
        if (! process.start (command, juce::ChildProcess::wantStdOut | juce::ChildProcess::wantStdErr))
            return false;

        // The output is drained before waiting for the end: a child that prints more than the pipe
        // holds would otherwise block on its write and never finish.
        output = process.readAllProcessOutput();
        if (! process.waitForProcessToFinish (timeoutMs))
        {
            process.kill();
            return false;
        }
        exitCode = (int) process.getExitCode();
        return true;
    }

    /** The recorded takes of one track, in channel order (%L sorts before %R). */
    juce::Array<juce::File> takesOf (const juce::File& session, const juce::String& track)
    {
        auto files = session.getChildFile ("interchange").findChildFiles (juce::File::findFiles, true, "Take1_" + track + "-*.wav");
        // The directory search promises no order, while makeSession uses the index in this array
        // as the channel number.
        std::sort (files.begin(), files.end(), [] (const juce::File& a, const juce::File& b) { return a.getFileName() < b.getFileName(); });
        return files;
    }

    /** Rewrites a recorded take with one channel of audio, in its own format and length. */
    bool replaceTake (const juce::File& take, const juce::AudioBuffer<float>& audio, int channel, int& length)
    {
        // The length and format come from the recorded file because the session document already
        // refers to a take of that size. Only the samples may change.
        juce::WavAudioFormat wav;
        double rate = 0.0;
        unsigned int bits = 0;
        {
            // The reader lives in its own scope so that the take is closed before it is replaced
            // below.
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (take.createInputStream().release(), true));
            if (reader == nullptr)
                return false;
            rate = reader->sampleRate;
            bits = reader->bitsPerSample;
            length = (int) reader->lengthInSamples;
        }

        juce::AudioBuffer<float> replacement (1, length);
        replacement.clear();
        // Audio longer than the take is cut and shorter audio is followed by silence: with a take
        // of 96000 samples and 90000 of audio, the last 6000 stay zero. A channel beyond those in
        // the buffer falls back to its last one, so a mono buffer fills both takes of a stereo
        // track.
        const int n = std::min (length, audio.getNumSamples());
        if (n > 0)
            replacement.copyFrom (0, 0, audio, std::min (channel, audio.getNumChannels() - 1), 0, n);

        // Written beside the take and moved over it only when complete, so a failed write leaves
        // the recorded take as it was.
        const auto temporary = take.getSiblingFile (take.getFileName() + ".new");
        {
            // The writer must be destroyed before the move, since it completes the WAV header and
            // closes the stream on destruction.
            std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (temporary.createOutputStream().release(),
                                                                                  rate, 1, (int) bits, {}, 0));
            if (writer == nullptr || ! writer->writeFromAudioSampleBuffer (replacement, 0, length))
                return false;
        }
        return temporary.moveFileTo (take);
    }

    /** A VST3 preset stream as Ardour stores it: header, chunks, and the list of chunks. */
    struct PresetStream
    {
        // Kept as read and written back unchanged, so a stream that is parsed and written again
        // still names the same plug-in class.
        juce::MemoryBlock classId;   // 32 ASCII characters
        // Pairs of four-character id and content, in the order of the list. Offsets are not kept,
        // because write() works them out anew.
        std::vector<std::pair<juce::String, juce::MemoryBlock>> chunks;

        // Copies the chunks out of data, or gives nullopt when a marker is absent or a position
        // falls outside the block. The header is 48 bytes: 4 of marker, 4 skipped here, 32 of
        // class id and 8 giving the list's offset, which therefore sits at byte 40.
        static std::optional<PresetStream> parse (const juce::MemoryBlock& data)
        {
            const auto* bytes = static_cast<const char*> (data.getData());
            const auto size = (juce::int64) data.getSize();
            if (size < 48 || std::memcmp (bytes, "VST3", 4) != 0)
                return std::nullopt;

            PresetStream stream;
            stream.classId = juce::MemoryBlock (bytes + 8, 32);
            const auto listOffset = (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + 40);
            if (listOffset < 48 || listOffset + 8 > size || std::memcmp (bytes + listOffset, "List", 4) != 0)
                return std::nullopt;

            const int count = (int) juce::ByteOrder::littleEndianInt (bytes + listOffset + 4);
            // The count comes from the data, so each entry is checked against the size before it
            // is read; a count that is too large ends in nullopt.
            for (int i = 0; i < count; ++i)
            {
                // An entry takes 20 bytes: 4 of id, 8 of offset and 8 of length. They follow the 8
                // bytes of list marker and count, so with the list at 148 the second entry starts
                // at 176.
                const auto entry = listOffset + 8 + 20 * (juce::int64) i;
                if (entry + 20 > size)
                    return std::nullopt;
                const auto offset = (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + entry + 4);
                const auto length = (juce::int64) juce::ByteOrder::littleEndianInt64 (bytes + entry + 12);
                if (offset < 0 || length < 0 || offset + length > size)
                    return std::nullopt;
                stream.chunks.emplace_back (juce::String (bytes + entry, 4), juce::MemoryBlock (bytes + offset, (size_t) length));
            }
            return stream;
        }

        // Lays the chunks end to end after the header and puts the list last. One chunk of 100
        // bytes gives a chunk at 48, the list at 148 and 176 bytes in all. Chunks may have changed
        // size since parse, as happens in storePluginState.
        juce::MemoryBlock write() const
        {
            juce::MemoryOutputStream out;
            out.write ("VST3", 4);
            out.writeInt (1);
            out.write (classId.getData(), classId.getSize());
            out.writeInt64 (0);   // list offset, set below

            // Offset and length of each chunk, noted while writing because the list comes after
            // the chunks. It runs parallel to chunks.
            std::vector<std::pair<juce::int64, juce::int64>> places;
            for (const auto& chunk : chunks)
            {
                places.emplace_back ((juce::int64) out.getPosition(), (juce::int64) chunk.second.getSize());
                out.write (chunk.second.getData(), chunk.second.getSize());
            }

            const auto listOffset = (juce::int64) out.getPosition();
            out.write ("List", 4);
            out.writeInt ((int) chunks.size());
            for (size_t i = 0; i < chunks.size(); ++i)
            {
                out.write (chunks[i].first.toRawUTF8(), 4);
                out.writeInt64 (places[i].first);
                out.writeInt64 (places[i].second);
            }

            juce::MemoryBlock block (out.getData(), out.getDataSize());
            // The list's position is known only now, so it goes over the zero written in the
            // header at byte 40. The copy is raw, hence the swap that keeps it little-endian like
            // the values written by the stream.
            const auto raw = juce::ByteOrder::swapIfBigEndian ((juce::uint64) listOffset);
            std::memcpy (block.begin() + 40, &raw, 8);
            return block;
        }
    };

    /** Where the boom's take starts to play on the timeline, in samples: the region's position
        less how far into its take it starts. Ardour writes both in superclock ticks ("a<ticks>"). */
    juce::int64 boomTakeOffset (const juce::File& session, double rate)
    {
        // Ticks per second: at 48000 Hz one sample is 5880 ticks, at 44100 Hz it is 6400.
        constexpr double superclockRate = 282240000.0;
        auto xml = juce::XmlDocument::parse (session.getChildFile (session.getFileName() + ".ardour"));
        if (xml == nullptr)
            return 0;
        const auto ticks = [] (const juce::String& text) { return text.trimCharactersAtStart ("a").getLargeIntValue(); };
        juce::int64 offset = 0;
        // The flag is handed down the recursion, so a Region counts only when its nearest
        // enclosing Playlist is the one named "Boom"; regions of the lav or outside a playlist are
        // passed over.
        std::function<void (const juce::XmlElement&, bool)> visit = [&] (const juce::XmlElement& element, bool inBoomPlaylist)
        {
            if (element.hasTagName ("Playlist"))
                inBoomPlaylist = element.getStringAttribute ("name") == "Boom";
            if (inBoomPlaylist && element.hasTagName ("Region"))
            {
                const auto length = element.getStringAttribute ("length");
                // The region's position is the part of its length attribute after the "@"; without
                // one it is taken as 0.
                const auto position = length.contains ("@") ? ticks (length.fromFirstOccurrenceOf ("@", false, false)) : 0;
                const auto start = ticks (element.getStringAttribute ("start"));
                // For example, a position of 588000 ticks and a start of 235200 leave 352800,
                // which at 48000 Hz is 60 samples.
                offset = juce::roundToInt ((double) (position - start) * rate / superclockRate);
                return;
            }
            for (auto* child : element.getChildIterator())
                visit (*child, inBoomPlaylist);
        };
        visit (*xml, false);
        return offset;
    }

    /** The element holding Corvane's state chunk in a session document. */
    juce::XmlElement* corvaneChunk (juce::XmlElement& session)
    {
        juce::XmlElement* found = nullptr;
        std::function<void (juce::XmlElement&)> visit = [&] (juce::XmlElement& element)
        {
            // Once a chunk is found the remaining calls return at once, so the first one in
            // document order is kept.
            if (found != nullptr)
                return;
            // A chunk one level down, inside a child of the processor, is preferred to one that is
            // its direct child.
            if (element.hasTagName ("Processor") && element.getStringAttribute ("name") == "Corvane")
                if (auto* chunk = [&]() -> juce::XmlElement*
                    {
                        for (auto* child : element.getChildIterator())
                            if (auto* c = child->getChildByName ("chunk"))
                                return c;
                        return element.getChildByName ("chunk");
                    }())
                {
                    found = chunk;
                    return;
                }
            for (auto* child : element.getChildIterator())
                visit (*child);
        };
        visit (session);
        return found;
    }

    /** JUCE appends data of its own after the plug-in's bytes in the component state. */
    juce::MemoryBlock withoutFrameworkTrailer (const juce::MemoryBlock& component)
    {
        // The trailer is read from its end: this identifier comes last, and the 8 bytes before it
        // hold the size of the private data. A component without the identifier is returned whole.
        const char* identifier = "JUCEPrivateData";
        const auto idSize = std::strlen (identifier);
        const auto size = component.getSize();
        const auto* bytes = static_cast<const char*> (component.getData());
        if (size < idSize + 16 || std::memcmp (bytes + size - idSize, identifier, idSize) != 0)
            return component;

        // The 16 bytes are that size field and 8 more in front of the private data. With 1000
        // bytes, 20 of them private, and the identifier's 15, the plug-in's own part is 1000 - 20
        // - 15 - 16 = 949. A size that does not fit in the component leaves it whole.
        const auto privateSize = (size_t) juce::ByteOrder::littleEndianInt64 (bytes + size - idSize - 8);
        if (privateSize + idSize + 16 > size)
            return component;
        return juce::MemoryBlock (bytes, size - privateSize - idSize - 16);
    }
}

// Gives, for example, "mono track, strict I/O on, side-chain of 1 port". A channel count other
// than 1 reads as stereo.
juce::String ArdourLayout::describe() const
{
    return juce::String (channels == 1 ? "mono" : "stereo") + " track, strict I/O " + (strictIo ? "on" : "off")
         + ", side-chain of " + juce::String (sidechainPorts) + " port" + (sidechainPorts == 1 ? "" : "s");
}

// Both tools are needed, one to make sessions and the other to render them. Neither is run here.
bool ArdourHost::isInstalled()
{
    return juce::File (luaTool).existsAsFile() && juce::File (exportTool).existsAsFile();
}

// The variables are set for the whole test process, replacing earlier values, because the tools
// inherit them when started. Later code in the same process sees the changed HOME too.
ArdourHost::ArdourHost (const juce::File& f) : folder (f)
{
    folder.createDirectory();
    // Everything Ardour keeps (configuration, plug-in cache, presets) stays in the test's folder.
    setenv ("LD_LIBRARY_PATH", "/usr/lib/ardour7", 1);
    setenv ("XDG_CONFIG_HOME", folder.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CACHE_HOME", folder.getChildFile ("cache").getFullPathName().toRawUTF8(), 1);
    setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    // The search path is the folder that holds the bundle, not the bundle itself.
    setenv ("VST3_PATH", juce::File (CORVANE_VST3_BUNDLE).getParentDirectory().getFullPathName().toRawUTF8(), 1);
}

// Each call overwrites the same script.lua, so the last script run can be found in the folder. The
// script must end with exit code 0 to count as a success.
bool ArdourHost::runLua (const juce::String& script, juce::String& output)
{
    const auto file = folder.getChildFile ("script.lua");
    if (! file.replaceWithText (script))
        return false;
    int exitCode = -1;
    return runTool ({ luaTool, file.getFullPathName() }, 180000, output, exitCode) && exitCode == 0;
}

// The recording only provides takes and a session that refers to them; the wanted audio is put
// into those files afterwards. An existing session of the same name is deleted first. On failure a
// test failure is added and an empty File is returned.
juce::File ArdourHost::makeSession (const juce::String& name, const ArdourLayout& layout, double rate,
                                    const juce::AudioBuffer<float>& lav, const juce::AudioBuffer<float>& boom,
                                    double seconds)
{
    const auto session = folder.getChildFile (name);
    session.deleteRecursively();

    // The placeholders become plain Lua text, so 2.5 seconds turns into 2500000 microseconds of
    // recording. A side-chain of 0 ports makes the script skip that part. With more ports than
    // track channels, the extra ports are fed by the lav's last channel.
    auto script = juce::String (sessionScript)
                      .replace ("%DIR%", session.getFullPathName())
                      .replace ("%NAME%", name)
                      .replace ("%RATE%", juce::String ((int) rate))
                      .replace ("%CH%", juce::String (layout.channels))
                      .replace ("%STRICT%", layout.strictIo ? "true" : "false")
                      .replace ("%SC%", juce::String (layout.sidechainPorts))
                      .replace ("%MICROSECONDS%", juce::String ((int) (seconds * 1.0e6)));

    // ardour7-lua now and then fails to start a session at all (before any plug-in is loaded):
    // tried again like the exports, from an empty folder.
    juce::String output;
    bool saved = false;
    for (int attempt = 0; attempt < 3 && ! saved; ++attempt)
    {
        if (attempt > 0)
        {
            ++retries;
            session.deleteRecursively();
        }
        output.clear();
        // The exit code alone is not enough: the marker is printed only after the script has come
        // through its asserts and called save_state.
        saved = runLua (script, output) && output.contains ("CRV-SESSION-SAVED");
    }
    if (! saved)
    {
        ADD_FAILURE() << "ardour7-lua could not make the session " << name << ":\n" << output;
        return {};
    }

    for (const auto& [track, audio] : { std::pair<const char*, const juce::AudioBuffer<float>*> { "Lav", &lav },
                                        std::pair<const char*, const juce::AudioBuffer<float>*> { "Boom", &boom } })
    {
        const auto takes = takesOf (session, track);
        // One mono file per channel is expected. Another number would pair channels with the wrong
        // files below.
        if (takes.size() != layout.channels)
        {
            ADD_FAILURE() << "expected " << layout.channels << " recorded takes of " << track << ", found " << takes.size();
            return {};
        }
        for (int ch = 0; ch < takes.size(); ++ch)
            if (! replaceTake (takes[ch], *audio, ch, recorded))
            {
                ADD_FAILURE() << "could not replace " << takes[ch].getFullPathName();
                return {};
            }
    }
    return session;
}

// Puts state in place of the component chunk and leaves the other chunks of the preset as they
// are. The document is written back only after all the steps before it have succeeded, so a false
// from those leaves the session file unchanged.
bool ArdourHost::storePluginState (const juce::File& session, const juce::MemoryBlock& state)
{
    const auto document = session.getChildFile (session.getFileName() + ".ardour");
    auto xml = juce::XmlDocument::parse (document);
    if (xml == nullptr)
        return false;
    auto* chunk = corvaneChunk (*xml);
    if (chunk == nullptr)
        return false;

    juce::MemoryOutputStream decoded;
    if (! juce::Base64::convertFromBase64 (decoded, chunk->getAllSubText().trim()))
        return false;
    auto stream = PresetStream::parse (decoded.getMemoryBlock());
    if (! stream)
        return false;

    bool replaced = false;
    // "Comp" is the id that VST3 presets give to the component state. Without such a chunk nothing
    // is added, and the call fails.
    for (auto& [id, data] : stream->chunks)
        if (id == "Comp")
        {
            data = state;
            replaced = true;
        }
    if (! replaced)
        return false;

    const auto written = stream->write();
    // The old text must go first: getAllSubText joins the text elements, so a later read would get
    // both encodings run together.
    chunk->deleteAllTextElements();
    chunk->addTextElement (juce::Base64::toBase64 (written.getData(), written.getSize()));
    return xml->writeTo (document);
}

// The reverse of storePluginState, except that JUCE's trailer is cut off so the result can be
// compared with the plug-in's own bytes. An empty block stands for each way the lookup can fail.
juce::MemoryBlock ArdourHost::pluginState (const juce::File& session)
{
    auto xml = juce::XmlDocument::parse (session.getChildFile (session.getFileName() + ".ardour"));
    if (xml == nullptr)
        return {};
    auto* chunk = corvaneChunk (*xml);
    if (chunk == nullptr)
        return {};

    juce::MemoryOutputStream decoded;
    if (! juce::Base64::convertFromBase64 (decoded, chunk->getAllSubText().trim()))
        return {};
    if (auto stream = PresetStream::parse (decoded.getMemoryBlock()))
        for (const auto& [id, data] : stream->chunks)
            if (id == "Comp")
                return withoutFrameworkTrailer (data);
    return {};
}

// Sample 0 of the result is the first sample of the boom's take, whatever its place on the
// timeline, so tests can compare by index. After four failed attempts a test failure is added and
// the buffer is empty.
juce::AudioBuffer<float> ArdourHost::render (const juce::File& session, const PassedThrough& expected)
{
    const auto out = folder.getChildFile (session.getFileName() + ".render.wav");
    juce::String output;

    for (int attempt = 0; attempt < 4; ++attempt)
    {
        // Removed before each attempt so that a file left by an earlier one cannot pass for the
        // result of this one.
        out.deleteFile();
        int exitCode = -1;
        const bool ran = runTool ({ exportTool, "-b", "float", "-o", out.getFullPathName(),
                                    session.getFullPathName(), session.getFileName() }, 180000, output, exitCode);
        if (ran && exitCode == 0 && out.existsAsFile())
        {
            juce::WavAudioFormat wav;
            std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (out.createInputStream().release(), true));
            // ardour7-export now and then exits before its writer has finished the file's header,
            // which then announces no audio: that is a failed export too.
            if (reader != nullptr && reader->lengthInSamples > 0)
            {
                // Reading starts at the take's offset but the buffer keeps the full length of the
                // export, so with an offset of 60 the last 60 samples lie past the file's end and
                // come out silent.
                const auto offset = boomTakeOffset (session, reader->sampleRate);
                juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
                reader->read (&audio, 0, audio.getNumSamples(), offset, true, true);

                // The host fades the ends of the recorded take.
                const auto fault = hostFault (audio, { expected.boom, std::min (expected.until, recorded - 4096) });
                if (fault.isEmpty())
                    return audio;
                // The fault is also kept when a later attempt succeeds, so a test can tell what
                // the host did on the way.
                faults.add (session.getFileName() + ": " + fault);
                output = fault;
            }
        }
        ++retries;
    }

    ADD_FAILURE() << "ardour7-export failed four times on " << session.getFileName() << ":\n" << output;
    return {};
}

// An empty string means that no host fault was recognised. Each channel is searched for wild
// values, then channel 0 is compared with the boom's first channel to see whether it was played
// from the wrong place.
juce::String ArdourHost::hostFault (const juce::AudioBuffer<float>& render, const PassedThrough& expected)
{
    constexpr float beyondAnyMix = 4.0f;   // the takes stay within full scale; a correction adds at most a few dB
    for (int ch = 0; ch < render.getNumChannels(); ++ch)
    {
        int count = 0, first = -1;
        for (int i = 0; i < render.getNumSamples(); ++i)
        {
            const float v = render.getSample (ch, i);
            if (! std::isfinite (v) || std::abs (v) > beyondAnyMix)
            {
                ++count;
                first = first < 0 ? i : first;
            }
        }
        if (count > 0)
            return juce::String (count) + " samples beyond " + juce::String (beyondAnyMix) + " or not finite on channel "
                 + juce::String (ch) + ", the first at " + juce::String (first);
    }

    // The host's own ramp at the start of a roll is left out.
    const int begin = 4096, end = std::min ({ expected.until, render.getNumSamples(), expected.boom.getNumSamples() - 64 });
    // Fewer than 4096 samples are too few to judge by, so the timing is not checked then.
    if (render.getNumChannels() == 0 || end - begin < 4096)
        return {};
    // The inner function copies lag because it outlives the call that made it; expected can be
    // held by reference as it lasts through the whole method.
    const auto take = [&] (int lag) { return [&expected, lag] (int i) { return (double) expected.boom.getSample (0, i + lag); }; };
    // fit finds the gain itself, so a render that is the boom at another level still matches. A
    // residual of 1e-4 is 80 dB below the signal.
    if (fit (render, 0, take (0), begin, end).residual < 1e-4)
        return {};
    // Sample i of the render is compared with sample i + late of the boom, and a match there means
    // the take ran ahead by that much. If no lag matches, the difference is not put down to the
    // host and an empty string is returned.
    for (int late = 1; late <= 64; ++late)
        if (fit (render, 0, take (late), begin, end).residual < 1e-4)
            return "the boom's take played " + juce::String (late) + " samples early";
    return {};
}

// Finds the one gain that brings expected closest to actual in the least-squares sense over
// [begin, end), then measures what is left. Two passes are made, so expected must give the same
// value each time it is asked for an index.
Fit fit (const juce::AudioBuffer<float>& actual, int actualChannel, const std::function<double (int)>& expected,
         int begin, int end)
{
    double cross = 0.0, energy = 0.0, actualEnergy = 0.0;
    for (int i = begin; i < end; ++i)
    {
        const double e = expected (i), a = actual.getSample (actualChannel, i);
        cross += a * e;
        energy += e * e;
        actualEnergy += a * a;
    }
    Fit result;
    // A silent expected signal has no defined gain, and an empty range sums to zero too, so Fit is
    // returned with its default values.
    if (energy <= 0.0)
        return result;
    // For expected 1, 2 and actual 2, 4 the sums are 10 and 5, which gives a gain of 2 and a
    // residual of 0.
    result.gain = cross / energy;
    double error = 0.0;
    for (int i = begin; i < end; ++i)
    {
        const double d = actual.getSample (actualChannel, i) - result.gain * expected (i);
        error += d * d;
    }
    // The residual is relative to the level of actual, so one threshold serves loud and quiet
    // signals alike. The floor avoids dividing by zero when actual is silent, which gives gain 0
    // and residual 0.
    result.residual = std::sqrt (error / std::max (actualEnergy, 1e-30));
    return result;
}

} // namespace crv::test
