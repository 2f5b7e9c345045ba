#include "Utils/StringList.h"

#include <QTextCodec>
#include <QTextStream>

namespace Utils
{
    namespace
    {
        void AddString(QStringList& list, const QString& src, int startIndx, int lastIndx)
        {
            if (startIndx == lastIndx)
            {
                list.append(QString(""));
                return;
            }
            RUV_ASSERT(startIndx < src.size());
            RUV_ASSERT(startIndx < lastIndx);
            RUV_ASSERT(lastIndx <= src.size());
            list.append(src.mid(startIndx, lastIndx - startIndx));
        }

        void ParseFromRawData(QStringList& list, const void* data, int size, const char* pCodecName)
        {
            RUV_ASSERT(pCodecName != 0);
            QTextCodec* pC = QTextCodec::codecForName(pCodecName);
            RUV_ASSERT(pC != 0);
            if (size <= 0)
            {
                return;
            }
            const QString text = pC->toUnicode(static_cast<const char*>(data), size);
            if (text.isEmpty())
            {
                return;
            }
            int start = 0;
            int i = 0;
            const int length = text.size();
            while (i < length)
            {
                if (text[i] == QLatin1Char('\n'))
                {
                    AddString(list, text, start, i);
                    start = ++i;
                }
                else if (text[i] == QLatin1Char('\r') && i + 1 < length && text[i + 1] == QLatin1Char('\n'))
                {
                    AddString(list, text, start, i);
                    i += 2;
                    start = i;
                }
                else
                {
                    ++i;
                }
            }
            AddString(list, text, start, length);
        }
    }  // namespace

    StringList::StringList(const void* data, int size, const char* codecName)
    {
        ParseFromRawData(*this, data, size, codecName);
    }

    void StringList::Save(QTextStream& stream) const
    {
        for (const QString& line : *this)
        {
            stream << line << Qt::endl;
        }
    }

    void StringList::Load(QTextStream& stream)
    {
        clear();
        for (QString line = stream.readLine(); !line.isNull(); line = stream.readLine())
        {
            append(line);
        }
    }
}  // namespace Utils
