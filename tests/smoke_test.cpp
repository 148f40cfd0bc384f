#include <gtest/gtest.h>

#include "archive/header.h"

TEST(Octal, EncodesZero) {
    char field[8] = {};
    octal_encode(0, 8, field);
    EXPECT_EQ(std::string(field, 8), std::string("     0 \0", 8));
}
