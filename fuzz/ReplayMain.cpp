// Without libFuzzer (the ordinary build), a fuzz target replays files: every file named, and
// every file in the folders named. The test suite replays each target's seeds and regression
// cases this way, so a fixed finding stays fixed in every build.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

int main (int argc, char** argv)
{
    namespace fs = std::filesystem;
    int replayed = 0;
    for (int i = 1; i < argc; ++i)
    {
        std::vector<fs::path> files;
        if (fs::is_directory (argv[i]))
        {
            for (const auto& entry : fs::directory_iterator (argv[i]))
                if (entry.is_regular_file())
                    files.push_back (entry.path());
        }
        else
        {
            files.emplace_back (argv[i]);
        }

        for (const auto& file : files)
        {
            std::ifstream in (file, std::ios::binary);
            if (! in)
            {
                std::fprintf (stderr, "cannot read %s\n", file.c_str());
                return 1;
            }
            const std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
            std::fprintf (stderr, "%s\n", file.c_str());
            LLVMFuzzerTestOneInput (bytes.data(), bytes.size());
            ++replayed;
        }
    }
    std::printf ("replayed %d inputs\n", replayed);
    return replayed > 0 ? 0 : 1;
}
