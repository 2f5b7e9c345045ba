#pragma once

// A small brand file with the awkward cases of the format, as the bytes a Windows-1251 file holds.
// The tests of this folder write it (or a variant) into their scratch folder.

#include <fstream>
#include <string>

#include <boost/filesystem/path.hpp>
#include <gtest/gtest.h>

namespace BrandTest
{
    // "\xD2\xE5\xF1\xF2" is the Windows-1251 form of the Cyrillic word for "test" (U+0422 U+0435
    // U+0441 U+0442). Brands: an empty piece, a trailing separator and " CA" (blank kept, no
    // section: every value from [Brands]); DefaultBrand names the second listed brand; FR and BE
    // share a country and an identifier; DE has a 64-bit identifier and a list as long as the
    // common one; US has none and takes the common list. URLs are quoted: "//" starts a comment.
    inline std::string FixtureBytes()
    {
        return "[Subst]\n"
               "ProgramAlias = Acme Phone\n"
               "ProgramName = <ProgramAlias> \xD2\xE5\xF1\xF2\n"
               "CompanyName = Acme Corp\n"
               "Loop = x<Loop>y\n"
               "[Publish]\n"
               "PublishTo = publish.example\n"
               "PublishToPort = 5090\n"
               "[Features]\n"
               "Video = 1\n"
               "DefaultRingtone = ring.wav\n"
               "Fax = false\n"
               "DefaultVideoProvider = builtin\n"
               "[Zoom]\n"
               "Data = {\"zoom\": {\"OpenURL\": \"zoommtg://start\", \"ClientId\": \"z1\", \"WinAppPath\": \"C:/z.exe\"},"
               " \"zoom\": {\"ClientId\": \"z2\"}, \"meet\": {\"OpenURL\": \"meet://\", \"URLWin\": \"w\"}}\n"
               "[YTK]\n"
               "Data =\n"
               "[Common]\n"
               "AnalyticsId = UA-1\n"
               "GAuthData = g\n"
               "ClientIdMac = mac-id\n"
               "ClientIdWin = win-id\n"
               "ClientSecretWin = win-secret\n"
               "[Brands]\n"
               "Brands = US;;DE; CA;FR;BE;\n"
               "DefaultBrand = DE\n"
               "LngList = {\"languages\": [{\"name\": \"English\", \"code\": \"en\", \"layout\": \"us\"},"
               " {\"name\": \"Deutsch\", \"code\": \"de\", \"layout\": \"de\"}], \"default\": \"en\"}\n"
               "FeedbackUri = \"https://feedback.example/\"\n"
               "DorvexGuideLink = \"https://dorvex.example/guide\"\n"
               "URIScheme = acme\n"
               "SyncLanguages = 0\n"
               "ServiceWebUserSettings = \"https://settings.example/\"\n"
               "ServiceWebPhoneSystem = \"https://phones.example/\"\n"
               "HasOldFaxTemplates = 0\n"
               "EmergencyAlert = 1\n"
               "CountryName = XX\n"
               "DataCollectionEnabled = T\n"
               "DataCollectionPath = /var/dc-\xD2\xE5\xF1\xF2\n"
               "BrandId = 100\n"
               "RedirectUri = acme:redirect\n"
               "OXAppAvailable = 1\n"
               "URLCtaJsonUpdate = \"https://cta.example/\"\n"
               "URLForgotPassword = \"https://forgot.example/\"\n"
               "URLPlatformServer = \"https://platform.example/\"\n"
               "URLSupport = \"https://support.example/\"\n"
               "URLUpdateServer = \"https://update.example/\"\n"
               "URLUserGuide = \"https://guide.example/\"\n"
               "[US]\n"
               "CountryName = US\n"
               "BrandId = 1\n"
               "URLSupport = \"https://support.example/us\"\n"
               "[DE]\n"
               "CountryName = DE\n"
               "BrandId = 5000000000\n"
               "SyncLanguages = 1\n"
               "LngList = {\"languages\": [{\"name\": \"Deutsch\", \"code\": \"de\", \"layout\": \"de\"},"
               " {\"name\": \"Englisch\", \"code\": \"en\", \"layout\": \"us\"}], \"default\": \"de\"}\n"
               "[FR]\n"
               "CountryName = FR\n"
               "BrandId = 7\n"
               "[BE]\n"
               "CountryName = FR\n"
               "BrandId = 7\n"
               "URIScheme = acme-be\n";
    }

    // The fixture with the one occurrence of `from` replaced by `to` (a test fault when `from` is
    // not there exactly once).
    inline std::string FixtureWith(const std::string& from, const std::string& to)
    {
        std::string bytes = FixtureBytes();
        const std::string::size_type pos = bytes.find(from);
        EXPECT_NE(pos, std::string::npos) << from;
        EXPECT_EQ(bytes.find(from, pos + 1), std::string::npos) << from;
        if (pos != std::string::npos)
        {
            bytes.replace(pos, from.size(), to);
        }
        return bytes;
    }

    inline void WriteFile(const boost::filesystem::path& path, const std::string& bytes)
    {
        std::ofstream(path.string(), std::ios::binary | std::ios::trunc) << bytes;
    }
}  // namespace BrandTest
