#pragma once

// A list of text lines that can be saved to and loaded from a text file (Utils::IStoragable), or
// be made from raw bytes in a named codec. A value owned by one thread at a time.

#include <QStringList>

#include "Utils/IStoragable.h"

namespace Utils
{
    class StringList : public IStoragable, public QStringList
    {
    public:
        StringList() = default;
        // The lines of `size` bytes decoded with the named codec. A line ends at "\n" or "\r\n"; a
        // lone "\r" belongs to its line; text ending with a line end ends with an empty line. No
        // bytes (or bytes that decode to nothing) give an empty list. A null or unknown codec name
        // is a hard assertion.
        StringList(const void* data, int size, const char* codecName);

        // Every line followed by a line end; nothing else.
        void Save(QTextStream& stream) const override;
        // Replaces the list with the stream's lines, empty ones included, without their line ends.
        void Load(QTextStream& stream) override;
    };
}  // namespace Utils
