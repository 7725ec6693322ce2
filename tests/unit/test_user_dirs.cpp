// The documents folder named in user-dirs.dirs, read as GLib 2.74's
// g_get_user_special_dir reads it (each case was checked against it).
#include "user_dirs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace std::string_view_literals;

TEST(UserDirs, TheDocumentsFolderAsTheDesktopNamesIt) {
    const fs::path home = "/home/ana";
    struct Case {
        std::string text;
        std::optional<fs::path> want;
    } cases[] = {
        // as xdg-user-dirs writes it on a Portuguese desktop
        {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Área de trabalho\"\nXDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n",
         "/home/ana/Documentos"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"", "/home/ana/Documentos"},  // no final line feed
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documentos/\"\n", "/home/ana/Documentos"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/Documentos//\"\n", "/home/ana/Documentos/"},  // one slash goes
        {"XDG_DOCUMENTS_DIR=\"$HOME/crlf\"\r\n", "/home/ana/crlf"},
        {"  \tXDG_DOCUMENTS_DIR \t= \t\"$HOME/Meus documentos\"  # c\n", "/home/ana/Meus documentos"},
        {"XDG_DOCUMENTS_DIR=\"$HOME\"\n", home},
        {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home},
        {"XDG_DOCUMENTS_DIR=\"$HOMEx\"\n", "/home/ana/x"},
        {"XDG_DOCUMENTS_DIR=\"$HOME//x\"\n", "/home/ana/x"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/../x\"\n", "/home/ana/../x"},
        {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", "/srv/docs"},
        {"XDG_DOCUMENTS_DIR=\"/\"\n", "/"},  // GLib gives an empty text here; the root it names stays
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\"b\"\n", "/home/ana/a\"b"},  // up to the last quote
        {"XDG_DOCUMENTS_DIR=\"$HOME/x\\\"y\"\n", "/home/ana/x\\\"y"},  // no unescaping
        {"XDG_DOCUMENTS_DIR=\"$HOME/D\xC3\xA9\"\n", "/home/ana/D\xC3\xA9"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/D\xFF\"\n", "/home/ana/D\xFF"},  // bytes, as the file system has them
        // the last line that names one wins; one that names none changes nothing
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"$HOME/b\"\n", "/home/ana/b"},
        {"XDG_DOCUMENTS_DIR=\"$HOME/a\"\nXDG_DOCUMENTS_DIR=\"bad\"\n", "/home/ana/a"},
        // lines that name none
        {"", std::nullopt},
        {"XDG_DESKTOP_DIR=\"$HOME/Mesa\"\n", std::nullopt},
        {"#XDG_DOCUMENTS_DIR=\"$HOME/c\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIRX=\"$HOME/c\"\n", std::nullopt},
        {"xdg_documents_dir=\"$HOME/c\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"rel/docs\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=$HOME/Docs\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"$HOME/no end\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR=\"\n", std::nullopt},
        {"XDG_DOCUMENTS_DIR\n", std::nullopt},
        // the text ends at a NUL byte
        {std::string("XDG_DOCUMENTS_DIR=\"$HOME/a\0b\"\n"sv), std::nullopt},
        {std::string("XDG_DOCUMENTS_DIR=\"$HOME/a\"\n\0XDG_DOCUMENTS_DIR=\"$HOME/b\"\n"sv), "/home/ana/a"},
    };
    for (const auto& c : cases) EXPECT_EQ(user_dirs::documents_dir(c.text, home), c.want) << c.text;

    // Without a home folder "$HOME" leaves the path relative.
    EXPECT_EQ(user_dirs::documents_dir("XDG_DOCUMENTS_DIR=\"$HOME/Documentos\"\n", fs::path()), fs::path("Documentos"));
    EXPECT_EQ(user_dirs::documents_dir("XDG_DOCUMENTS_DIR=\"$HOME/x\"\n", "/home/ana/"), fs::path("/home/ana/x"));
}
