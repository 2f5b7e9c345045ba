#include "Utils/StringFileUtils.h"

#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <zlib.h>

namespace Utils
{
    namespace
    {
        constexpr std::size_t c_zlibChunk = 32768;

        std::string ZlibFailure(const char* what, int code, const z_stream& zs)
        {
            return std::string(what) + std::to_string(code) + ") " + (zs.msg != nullptr ? zs.msg : "");
        }
    }  // namespace

    std::string StringWithContentsOfFile(const std::string& fileName)
    {
        std::ifstream in(fileName, std::ios::binary);
        if (!in)
        {
            return std::string();
        }
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    bool StringToFile(const std::string& fileName, const std::string& text)
    {
        std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
        if (!out)
        {
            return false;
        }
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.close();
        return static_cast<bool>(out);
    }

    namespace
    {
        // Runs one zlib stream over all of data in 32 KiB steps while the step returns Z_OK; the
        // stream is ended in any case. Throws runtime_error "<failure>(<code>) <zlib message>"
        // unless it ended with Z_STREAM_END.
        template <class TStep, class TEnd>
        std::string Pump(z_stream& zs, const std::string& data, TStep step, TEnd end, const char* failure)
        {
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
            zs.avail_in = static_cast<uInt>(data.size());
            std::string out;
            char buffer[c_zlibChunk];
            int ret;
            do
            {
                zs.next_out = reinterpret_cast<Bytef*>(buffer);
                zs.avail_out = sizeof(buffer);
                ret = step(zs);
                out.append(buffer, sizeof(buffer) - zs.avail_out);
            } while (ret == Z_OK);

            const std::string text = ZlibFailure(failure, ret, zs);
            end(zs);
            if (ret != Z_STREAM_END)
            {
                throw std::runtime_error(text);
            }
            return out;
        }
    }  // namespace

    std::string compress_gzip(const std::string& data, int level)
    {
        z_stream zs{};
        // zlib counts input in 32 bits; a larger input would be cut silently.
        if (data.size() > std::numeric_limits<uInt>::max() ||
            deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
        {
            throw std::runtime_error("deflateInit2 failed while compressing.");
        }
        return Pump(
            zs, data, [](z_stream& z) { return deflate(&z, Z_FINISH); }, [](z_stream& z) { deflateEnd(&z); },
            "Exception during zlib compression: (");
    }

    std::string decompress_gzip(const std::string& data)
    {
        z_stream zs{};
        if (data.size() > std::numeric_limits<uInt>::max() || inflateInit2(&zs, 15 + 16) != Z_OK)
        {
            throw std::runtime_error("inflateInit2 failed while decompressing.");
        }
        return Pump(
            zs, data, [](z_stream& z) { return inflate(&z, Z_NO_FLUSH); }, [](z_stream& z) { inflateEnd(&z); },
            "Exception during zlib decompression: (");
    }
}  // namespace Utils
