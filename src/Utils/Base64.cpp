/*
 * Converts bytes to Base64 text and back, with one alphabet serving both directions. Encode turns
 * each group of three bytes into four characters. Decode collects four 6-bit values at a time and
 * has flush pack them into three bytes, or fewer for a short last group. A character without a
 * value ends the decoding, so padding needs no handling of its own.
 */
#include "Utils/Base64.h"

#include <array>

#include "RUV/ErrorsSubsystem.h"

namespace Utils
{
    namespace Base64
    {
        namespace
        {
            // Constant-initialised, so usable from other modules' static initialisers too.
            constexpr char c_base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            // Leaves out the terminating zero, which would otherwise enter the decode table as a
            // 65th character.
            constexpr std::size_t c_alphabetSize = sizeof(c_base64Alphabet) - 1;

            // 6-bit value of each byte, -1 for bytes outside the alphabet.
            std::array<int, 256> MakeDecodeTable()
            {
                std::array<int, 256> table;
                table.fill(-1);
                for (std::size_t i = 0; i < c_alphabetSize; ++i)
                {
                    table[static_cast<unsigned char>(c_base64Alphabet[i])] = static_cast<int>(i);
                }
                return table;
            }
        }  // namespace

        std::string Encode(const void* data, std::uint32_t length)
        {
            std::string res;
            if (length == 0)
            {
                return res;
            }
            RUV_ASSERT(data != nullptr);
            const auto* bytes = static_cast<const unsigned char*>(data);
            // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
            res.reserve((static_cast<std::size_t>(length) + 2) / 3 * 4);
            // The step cannot wrap pos past the end, because the largest 32-bit value is itself a
            // multiple of 3.
            for (std::uint32_t pos = 0; pos < length; pos += 3)
            {
                // Bytes missing from the last group count as 0 and their characters become '='.
                // The single byte 65 gives the indexes 65 >> 2 = 16 and (65 & 3) << 4 = 16, hence
                // "QQ==".
                const std::uint32_t count = (length - pos < 3) ? length - pos : 3;
                const unsigned b0 = bytes[pos];
                const unsigned b1 = count > 1 ? bytes[pos + 1] : 0;
                const unsigned b2 = count > 2 ? bytes[pos + 2] : 0;
                res += c_base64Alphabet[b0 >> 2];
                res += c_base64Alphabet[((b0 & 3) << 4) + (b1 >> 4)];
                res += count > 1 ? c_base64Alphabet[((b1 & 15) << 2) + (b2 >> 6)] : '=';
                res += count > 2 ? c_base64Alphabet[b2 & 63] : '=';
            }
            return res;
        }

        ByteArray Decode(const std::string& text)
        {
            static const std::array<int, 256> c_decodeTable = MakeDecodeTable();

            // Three bytes per four characters always covers the output, so no append reallocates.
            ByteArray res(text.size() * 3 / 4);
            unsigned group[4] = {0, 0, 0, 0};
            std::size_t inGroup = 0;

            auto flush = [&](std::size_t byteCount) {
                const Platform::byte out[3] = {
                    static_cast<Platform::byte>((group[0] << 2) + ((group[1] & 48) >> 4)),
                    static_cast<Platform::byte>(((group[1] & 15) << 4) + ((group[2] & 60) >> 2)),
                    static_cast<Platform::byte>(((group[2] & 3) << 6) + group[3]),
                };
                res.Append(out, byteCount, false);
            };

            for (const char c : text)
            {
                // The cast keeps the index within 0 to 255 where plain char is signed.
                const int value = c_decodeTable[static_cast<unsigned char>(c)];
                if (value < 0)
                {
                    break;
                }
                group[inGroup++] = static_cast<unsigned>(value);
                if (inGroup == 4)
                {
                    flush(3);
                    inGroup = 0;
                }
            }
            // A partial group of k characters holds k - 1 whole bytes: "QQ" gives 16 and 16, so
            // (16 << 2) + (16 >> 4) = 65, one byte. A lone character has only 6 bits and is
            // dropped.
            if (inGroup > 1)
            {
                for (std::size_t i = inGroup; i < 4; ++i)
                {
                    group[i] = 0;
                }
                flush(inGroup - 1);
            }
            return res;
        }
    }  // namespace Base64
}  // namespace Utils
