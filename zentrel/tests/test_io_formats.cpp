#include <gtest/gtest.h>

#include <set>
#include <string>

#include "zentrel/io/formats.hpp"

using namespace zentrel::io;

// Each extension names one format, in any case, and every format can be read and written (or
// refuses the write with its reason).
TEST(Formats, EveryExtensionNamesItsRow) {
    std::set<std::string_view> seen;
    for (const FormatRow& row : formats()) {
        EXPECT_FALSE(row.extensions.empty()) << row.name;
        EXPECT_NE(row.read, nullptr) << row.name;
        EXPECT_NE(row.write, nullptr) << row.name;
        for (std::string_view e : row.extensions) {
            EXPECT_TRUE(seen.insert(e).second) << e;
            std::string upper(e);
            for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
            EXPECT_EQ(format_row_of("dir.x/mesh." + std::string(e)), &row);
            EXPECT_EQ(format_row_of("mesh." + upper), &row);
            EXPECT_EQ(format_of("mesh." + upper), row.format);
        }
    }
    EXPECT_EQ(format_row_of("mesh.msh4"), nullptr);
}
