/*
 * Turns "name = value" text lines into typed variables and back. The loader first reduces the
 * lines to an ordered list of name and value pairs, joining continued lines and rejecting
 * malformed or repeated ones. A configuration is built by adding fields and calling Complete once;
 * only then may it load, save or list. LoadFrom matches each pair to a field by name and runs
 * every conversion check before it assigns anything. The self-test at the end drives the whole
 * path and compares results with exact expected text.
 */
#include "Utils/MetaConfig.h"

#include <cstdlib>
#include <iostream>

// Self-test check: on failure the message is the checked expression as written.
#define META_CONFIG_TUT_CHECK(cond) \
    ((cond) ? true : ::RUV::DoException<::RUV::TutException>(::RUV::ToWide(#cond), RUV_LOCATION))

namespace Utils
{
    namespace
    {
        // A single backslash; the doubling is C++ escaping, here as in the test lines below.
        const QString CNewLineSep = QStringLiteral("\\");

        // Callers rely on this not returning: they go on without an else branch or a return value
        // after it.
        template <class TException>
        [[noreturn]] void RaiseMetaConfigError(const QString& message, const RUV::CppLocation& location)
        {
            RUV::DoExceptionPayload<TException>(location, message.toStdWString(), boost::any());
            std::abort();  // DoExceptionPayload throws
        }

        // With ignoreCase both sides are upper-cased first, so "LogFileNAME" equals "LogFileName".
        bool MetaNameEquals(const QString& a, const QString& b, bool ignoreCase)
        {
            return ignoreCase ? a.toUpper() == b.toUpper() : a == b;
        }

        // A final backslash continues the value on the next line: it is dropped and the rest
        // trimmed. Only the final one: a backslash inside the value is text.
        void RemoveNewLineSepAndTrim(QString& s, bool& continuation)
        {
            continuation = s.endsWith(CNewLineSep);
            if (continuation)
            {
                s.chop(CNewLineSep.size());
                s = s.trimmed();
            }
        }
    }  // namespace

    // ---- MetaConfigLoader

    MetaConfigLoader::MetaConfigLoader(StringList lines, bool namesIgnoreCase)
    {
        Load(lines, namesIgnoreCase);
    }

    bool MetaConfigLoader::NameExists(const QString& name, bool ignoreCase) const
    {
        for (const Pair& pair : m_pairs)
        {
            if (MetaNameEquals(pair.name, name, ignoreCase))
            {
                return true;
            }
        }
        return false;
    }

    // At most one pair is open at a time, held in pending. It moves to m_pairs when a line ends
    // without a backslash, when a line with "=" starts the next pair, or when the input ends.
    void MetaConfigLoader::Load(const StringList& lines, bool namesIgnoreCase)
    {
        Pair pending;
        bool continuation = false;
        for (int i = 0; i < lines.size(); ++i)
        {
            // The number counts from 1 and the text is the raw line, so an error shows the line
            // before comment and blanks are cut.
            const QString info = QStringLiteral("Line %1: %2").arg(i + 1).arg(lines[i]);
            QString s = lines[i].trimmed();
            const int comment = s.indexOf(QStringLiteral("//"));
            if (comment >= 0)
            {
                s = s.left(comment).trimmed();
            }
            if (s.isEmpty())
            {
                continue;  // a pending continuation goes on behind blank and comment lines
            }
            // The first "=" splits the line, so "a = b=c" gives the name "a" and the value "b=c".
            // A continuation line cannot hold "=": it would be taken as a new pair.
            const int k = s.indexOf(QLatin1Char('='));
            if (k < 0)
            {
                if (!continuation)
                {
                    // Without an open pair there is no value this text could belong to.
                    RaiseMetaConfigError<SyntaxError>(info, RUV_LOCATION);
                }
                RemoveNewLineSepAndTrim(s, continuation);
                // Pieces are joined with nothing between them, since blanks around each were
                // trimmed: "begin \" followed by "end" gives "beginend".
                pending.value += s;
            }
            else
            {
                if (continuation)
                {
                    // The open pair must be stored before the duplicate check below, which looks
                    // only at m_pairs; otherwise a repeat of that name would pass.
                    m_pairs.push_back(pending);
                }
                // This shortens only the end of the line, so the position k found above stays
                // valid.
                RemoveNewLineSepAndTrim(s, continuation);
                const QString name = s.left(k).trimmed();
                if (NameExists(name, namesIgnoreCase))
                {
                    RaiseMetaConfigError<DuplicateName>(info, RUV_LOCATION);
                }
                pending = Pair{name, s.mid(k + 1).trimmed()};
            }
            if (!continuation)
            {
                m_pairs.push_back(pending);
            }
        }
        if (continuation)
        {
            // The last line ended with a backslash and nothing followed; its pair counts with what
            // was collected so far.
            m_pairs.push_back(pending);
        }
    }

    // ---- field conversions

    void FieldConv<int>::fromString(const QString& text, int& variable)
    {
        bool ok = false;
        // Decimal only. Empty text, trailing letters and numbers outside the range of int all
        // clear ok, and the variable then keeps its old value.
        const int value = text.toInt(&ok, 10);
        if (!ok)
        {
            MetaConfig::ThrowBadConversionFromString(text);
        }
        variable = value;
    }

    // Accepts 1, TRUE, T and 0, FALSE, F in any letter case. Anything else, empty text included,
    // throws with the upper-cased text in the message.
    void FieldConv<bool>::fromString(const QString& text, bool& variable)
    {
        const QString upper = text.toUpper();
        if (upper == "1" || upper == "TRUE" || upper == "T")
        {
            variable = true;
        }
        else if (upper == "0" || upper == "FALSE" || upper == "F")
        {
            variable = false;
        }
        else
        {
            MetaConfig::ThrowBadConversionFromString(upper);
        }
    }

    namespace MetaConfigDetail
    {
        // The pointer is never read; its type alone picks the overload and so the word shown in
        // the field listing.
        const char* TypeWord(const QString*) { return "string"; }
        const char* TypeWord(const int*) { return "integer"; }
        const char* TypeWord(const bool*) { return "boolean"; }
        QString ToText(const QString& value) { return value; }
        QString ToText(int value) { return QString::number(value, 10); }
        QString ToText(bool value) { return value ? QStringLiteral("true") : QStringLiteral("false"); }
        void FromText(const QString& text, QString& variable) { variable = text; }
        void FromText(const QString& text, int& variable) { FieldConv<int>::fromString(text, variable); }
        void FromText(const QString& text, bool& variable) { FieldConv<bool>::fromString(text, variable); }

        void CheckName(const QString& name)
        {
            RUV_ASSERT(name.size() > 0);
        }
    }  // namespace MetaConfigDetail

    // ---- MetaConfig

    MetaConfig::MetaConfig(bool namesIgnoreCase) : m_namesIgnoreCase(namesIgnoreCase)
    {
    }

    MetaConfig::~MetaConfig() = default;

    // Takes ownership. The order of adding is the order in which SaveTo and ListAllFields give the
    // fields.
    void MetaConfig::AddField(std::unique_ptr<IConfigField> field)
    {
        m_fields.push_back(std::move(field));
    }

    // Gives the first match or null; the configuration keeps ownership of the field.
    IConfigField* MetaConfig::FindByName(const QString& name, bool ignoreCase) const
    {
        for (const std::unique_ptr<IConfigField>& field : m_fields)
        {
            if (MetaNameEquals(field->getName(), name, ignoreCase))
            {
                return field.get();
            }
        }
        return nullptr;
    }

    // May be called once only, a second call fails the assertion. Loading, saving and listing all
    // assert that it has happened.
    void MetaConfig::Complete()
    {
        RUV_ASSERT(!m_completed);
        m_completed = true;
    }

    // Fields the loader does not name keep their present values. An unknown name or a value that
    // fails its check throws in the first loop, before any variable has changed.
    void MetaConfig::LoadFrom(const MetaConfigLoader& loader)
    {
        RUV_ASSERT(m_completed);
        std::vector<IConfigField*> targets;
        for (int i = 0; i < loader.Count(); ++i)
        {
            // Matching follows this object's case setting, not the loader's. If the loader told
            // "optInt" and "OPTINT" apart but this object does not, both reach one field and the
            // later value wins.
            IConfigField* field = FindByName(loader.NameAt(i), m_namesIgnoreCase);
            if (field == nullptr)
            {
                RaiseMetaConfigError<UnknownFieldName>(loader.NameAt(i), RUV_LOCATION);
            }
            field->check(loader.ValueAt(i));
            // Stored in step with the loader's pairs, so the same index serves both in the second
            // loop.
            targets.push_back(field);
        }
        // Every value converts: the assignments below cannot throw.
        for (int i = 0; i < loader.Count(); ++i)
        {
            targets[static_cast<std::size_t>(i)]->set(loader.ValueAt(i));
        }
    }

    // Appends to the list; lines already in it stay.
    void MetaConfig::SaveTo(StringList& lines) const
    {
        RUV_ASSERT(m_completed);
        for (const std::unique_ptr<IConfigField>& field : m_fields)
        {
            lines.append(field->getInSaveFormat());
        }
    }

    QString MetaConfig::ListAllFields() const
    {
        RUV_ASSERT(m_completed);
        QString list;
        for (const std::unique_ptr<IConfigField>& field : m_fields)
        {
            list += field->getInfo() + "\n";
        }
        return list;
    }

    void MetaConfig::ThrowBadConversionFromString(const QString& text)
    {
        RaiseMetaConfigError<BadConversion>("String: " + text, RUV_LOCATION);
    }

    // ---- self-test

    namespace MetaConfigSelfTest
    {
        class TestBasic
        {
        public:
            virtual ~TestBasic() = default;

            // Adds the fields and completes the configuration on the first call.
            MetaConfig& Config()
            {
                // The fields are added here and not in the constructor because AddFields is
                // virtual: called from the base constructor, it would not reach the override in
                // TestLapd. The flag also keeps Complete from running twice.
                if (!m_ready)
                {
                    AddFields();
                    m_config.Complete();
                    m_ready = true;
                }
                return m_config;
            }

            QString TestName;
            QString LogFileName;
            int TimeToRunMs = 0;

        protected:
            virtual void AddFields()
            {
                m_config.Add(TestName, "TestName", "Test name, formal");
                m_config.Add(TimeToRunMs, "TimeToRunMs", "Time to run in ms");
                m_config.Add(LogFileName, "LogFileName", "");
            }

            MetaConfig m_config{true};

        private:
            bool m_ready = false;
        };

        class TestLapd : public TestBasic
        {
        public:
            bool DropPackets = false;

        protected:
            void AddFields() override
            {
                // The base fields go first, which puts DropPackets last in the listing and the
                // saved lines, as ExecTest expects.
                TestBasic::AddFields();
                m_config.Add(DropPackets, "DropPackets", "Enable drop L2 packets");
            }
        };

        StringList Lines(std::initializer_list<const char*> lines)
        {
            StringList list;
            for (const char* line : lines)
            {
                list.append(QString::fromUtf8(line));
            }
            return list;
        }

        void ExecTest(bool silent)
        {
            // In the first line "=" is at index 9: the text before it trims to "TestName", the
            // text after it, with the comment gone, to "TestLapd". The last line checks both a
            // name in other letter case and an empty value.
            const MetaConfigLoader loader(
                Lines({"TestName = TestLapd  // comment...", "TimeToRunMs = 100", "DropPackets = true",
                       "LogFileNAME ="}),
                true);
            META_CONFIG_TUT_CHECK(loader.Count() > 0 && loader.NameAt(0) == "TestName");
            META_CONFIG_TUT_CHECK(loader.ValueAt(0) == "TestLapd");

            TestLapd test;
            test.Config().LoadFrom(loader);
            META_CONFIG_TUT_CHECK(test.TestName == "TestLapd");
            META_CONFIG_TUT_CHECK(test.TimeToRunMs == 100);
            META_CONFIG_TUT_CHECK(test.DropPackets);
            META_CONFIG_TUT_CHECK(test.LogFileName.isEmpty());

            const QString listing = test.Config().ListAllFields();
            // A field with an empty description is listed without the " -- " part, and saved below
            // without the " // " part.
            META_CONFIG_TUT_CHECK(listing ==
                                  "TestName (string) -- Test name, formal\n"
                                  "TimeToRunMs (integer) -- Time to run in ms\n"
                                  "LogFileName (string)\n"
                                  "DropPackets (boolean) -- Enable drop L2 packets\n");
            StringList saved;
            test.Config().SaveTo(saved);
            META_CONFIG_TUT_CHECK(saved == Lines({"TestName = TestLapd // Test name, formal",
                                                  "TimeToRunMs = 100 // Time to run in ms", "LogFileName = ",
                                                  "DropPackets = true // Enable drop L2 packets"}));
            if (!silent)
            {
                std::cout << listing.toStdString() << "\n\n";
                for (const QString& line : saved)
                {
                    std::cout << line.toStdString();
                }
                std::cout.flush();
            }
        }

        enum SyntaxState
        {
            NoErrSt,
            SyntaxErrSt,
            DuplicateNameSt,
            BadConversionSt,
            UnknownFieldNameSt,
        };

        class SyntaxTestClass
        {
        public:
            SyntaxTestClass()
            {
                m_config.Add(m_optBool, "optBool", "");
                m_config.Add(m_optInt, "optInt", "");
                m_config.Add(m_optQString, "optQString", "");
                m_config.Complete();
            }

            // Maps the exception of a failed load to a state, so that each case fits in one check.
            // Variables keep their values from one call to the next; other exceptions pass
            // through.
            SyntaxState ConfigOk(const StringList& lines)
            {
                try
                {
                    m_config.LoadFrom(MetaConfigLoader(lines, true));
                    return NoErrSt;
                }
                catch (const MetaConfigLoader::SyntaxError&)
                {
                    return SyntaxErrSt;
                }
                catch (const MetaConfigLoader::DuplicateName&)
                {
                    return DuplicateNameSt;
                }
                catch (const MetaConfig::BadConversion&)
                {
                    return BadConversionSt;
                }
                catch (const MetaConfig::UnknownFieldName&)
                {
                    return UnknownFieldNameSt;
                }
            }

            bool m_optBool = false;
            int m_optInt = 0;
            QString m_optQString;

        private:
            MetaConfig m_config{true};
        };

        void SyntaxTest()
        {
            SyntaxTestClass test;
            // The pieces "t" and "rue" join to "true" before conversion.
            META_CONFIG_TUT_CHECK(test.ConfigOk(Lines({"optBool = t\\", "rue", "optInt = 1"})) == NoErrSt);
            META_CONFIG_TUT_CHECK(test.m_optBool);
            META_CONFIG_TUT_CHECK(
                test.ConfigOk(Lines({"optQString = begin \\", "\\ //comment", "text \\", "end"})) == NoErrSt);
            META_CONFIG_TUT_CHECK(test.m_optQString == "begintextend");
            // The backslash leaves optBool open, but the next line has "=", so optBool is closed
            // with "1" and a new pair starts.
            META_CONFIG_TUT_CHECK(test.ConfigOk(Lines({"optBool = 1 \\", "optQString = text"})) == NoErrSt);

            // A new object starts from the defaults, so the values checked below can only come
            // from this load.
            SyntaxTestClass fresh;
            // The value of optBool is empty on its own line and comes wholly from the next one.
            // The final backslash has no line after it and is accepted.
            META_CONFIG_TUT_CHECK(fresh.ConfigOk(Lines({"optBool = \\", "true\\", "optInt = 100\\",
                                                        "optQString = text\\"})) == NoErrSt);
            META_CONFIG_TUT_CHECK(fresh.m_optBool && fresh.m_optInt == 100 && fresh.m_optQString == "text");

            // Quotes have no meaning to the loader and stay in the value as text.
            META_CONFIG_TUT_CHECK(
                test.ConfigOk(Lines({"optQString = \"begin \t\"\\", "\"text \"\\", "end"})) == NoErrSt);
            // The first line has no backslash, so its pair is already closed when the lone
            // backslash arrives.
            META_CONFIG_TUT_CHECK(test.ConfigOk(Lines({"optQString = begin ", "\\", "text \\", "end"})) == SyntaxErrSt);
            // "text" ends the continued value, which leaves "optBool" without "=" and without an
            // open pair.
            META_CONFIG_TUT_CHECK(test.ConfigOk(Lines({"optQString = some \\", "text ", "optBool"})) == SyntaxErrSt);
            META_CONFIG_TUT_CHECK(test.ConfigOk(Lines({"optQString = text", "optQString = text2", "optBool = T"})) ==
                                  DuplicateNameSt);
            META_CONFIG_TUT_CHECK(test.ConfigOk(Lines({"optInt = text"})) == BadConversionSt);
            // The known field comes first, yet it is not assigned either, as the unknown name
            // stops the first loop of LoadFrom.
            META_CONFIG_TUT_CHECK(test.ConfigOk(Lines({"optQString = text", "_unknownOpt_ = text2"})) ==
                                  UnknownFieldNameSt);
        }
    }  // namespace MetaConfigSelfTest

    // The first failed check throws RUV::TutException and ends the run. The silent flag only
    // suppresses the printing in ExecTest, not any check.
    void MetaConfig::RunTest(bool silent)
    {
        MetaConfigSelfTest::ExecTest(silent);
        MetaConfigSelfTest::SyntaxTest();
    }
}  // namespace Utils

#undef META_CONFIG_TUT_CHECK
