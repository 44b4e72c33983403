// The check every render test makes of its pictures: a drawn window has text and frames, so
// many colours (anti-aliased glyphs) and no one colour covering it all. A blank or one-colour
// picture fails. The program links Qt's GUI module and GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <QImage>
#include <algorithm>
#include <map>
#include <string>

namespace hmtest {

inline void ExpectDrawn(const QImage& image, const std::string& name) {
    std::map<QRgb, int> colours;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) ++colours[image.pixel(x, y)];
    }
    int commonest = 0;
    for (const auto& entry : colours) commonest = std::max(commonest, entry.second);
    EXPECT_GE(colours.size(), 16u) << name << ": too few colours for a drawn picture";
    EXPECT_LT(commonest, image.width() * image.height() * 98 / 100)
        << name << ": one colour covers nearly all of it";
}

}  // namespace hmtest
