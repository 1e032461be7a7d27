// The file view's kinds: what the bytes of a file read are taken for (text,
// picture, other bytes), the hex view, the limits a picture's header cannot
// push past, the view drawn in real frames for each kind, and "Save as...".
#include "headless_ui.hpp"
#include "apps/pelter-gui/state/hex_dump.hpp"
#include "apps/pelter-gui/state/save_file.hpp"
#include "apps/pelter-gui/ui/file_view.hpp"
#include "apps/pelter-gui/ui/image_texture.hpp"
#include "apps/pelter-gui/ui/panels.hpp"

#include "support/temp_dir.hpp"

#include <stb_image_write.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace pelter::test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A plain literal becomes a string_view that ends at its first NUL, so "ab\0cd" would give just
// the two bytes of "ab". Bytes with a NUL inside need a string_view with its length spelled out,
// as several callers below do.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A PNG of width x height whose left half is one colour and right half another.
Bytes two_colour_png(int width, int height) {
    // Four bytes a pixel, row after row from the top. The halves split at width / 2 rounded down,
    // so a width of 3 has one left column and two right ones.
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const bool left = x < width / 2;
            pixels.insert(pixels.end(), {std::uint8_t(left ? 230 : 20), std::uint8_t(left ? 40 : 200), 30, 255});
        }
    }
    Bytes png;
    // The writer hands &png back as out, and the callback appends, so the result is whole however
    // many pieces arrive. The last argument is the length of a row in bytes; rows have no padding.
    stbi_write_png_to_func(
        [](void* out, void* data, int size) {
            auto* bytes = static_cast<Bytes*>(out);
            bytes->insert(bytes->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
        },
        &png, width, height, 4, pixels.data(), width * 4);
    return png;
}

// Lowest byte first: 0x0102 with size 2 is stored as 02 01. It overwrites in place and does not
// grow the vector, so the caller must have sized it to at least at + size.
void put_le(Bytes& bytes, std::size_t at, std::uint32_t value, int size) {
    for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Highest byte first, the order PNG uses: 5000 is 0x1388 and is stored as 00 00 13 88. Like
// put_le, it needs the bytes to be there already.
void put_be32(Bytes& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * (3 - i)));
}

// Headers that claim a size; no pixels follow.
Bytes png_header(std::uint32_t width, std::uint32_t height) {
    // The length 16 keeps the NULs in the literal: 8 bytes of signature, 4 of chunk length (13)
    // and 4 of chunk name.
    Bytes png = bytes_of(std::string_view("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16));
    // Room for the chunk's 13 bytes of data and its 4 of checksum. The checksum stays zero, and
    // the size must be read from the header all the same.
    png.resize(16 + 13 + 4);
    put_be32(png, 16, width);
    put_be32(png, 20, height);
    png[24] = 8;  // bits
    png[25] = 6;  // RGBA
    return png;
}

// GIF keeps each side in 16 bits, at offsets 6 and 8, hence the narrower parameters: 60000 still
// fits, 65535 is the most.
Bytes gif_header(std::uint16_t width, std::uint16_t height) {
    Bytes gif = bytes_of("GIF89a");
    gif.resize(13 + 8);
    put_le(gif, 6, width, 2);
    put_le(gif, 8, height, 2);
    return gif;
}

// 14 bytes of file header and 40 of info header make 54, so the file's length at offset 2 and the
// start of its pixels at offset 10 are the same number: the file ends where the pixels would
// begin.
Bytes bmp_header(std::uint32_t width, std::uint32_t height) {
    Bytes bmp(54, 0);
    bmp[0] = 'B';
    bmp[1] = 'M';
    put_le(bmp, 2, 54, 4);
    put_le(bmp, 10, 54, 4);
    put_le(bmp, 14, 40, 4);
    put_le(bmp, 18, width, 4);
    put_le(bmp, 22, height, 4);
    put_le(bmp, 26, 1, 2);
    put_le(bmp, 28, 24, 2);
    return bmp;
}

// Each row goes to both file_kind and image_format, and a format is expected exactly where the
// kind is Image. The png, gif and bmp rows have near misses beside them, so a check that looks at
// too few bytes of a signature fails here.
TEST(FileKind, TheBytesDecideNotTheName) {
    struct Case {
        std::string what;
        Bytes bytes;
        FileKind kind;
        std::optional<ImageFormat> format;
    };
    Bytes nul_in_text = bytes_of(std::string_view("ab\0cd", 5));
    const std::vector<Case> cases{
        {"png", two_colour_png(4, 2), FileKind::Image, ImageFormat::Png},
        {"png signature cut short", bytes_of("\x89PNG\r\n"), FileKind::Binary, std::nullopt},
        {"jpeg", bytes_of("\xff\xd8\xff\xe0\x00\x10JFIF"), FileKind::Image, ImageFormat::Jpeg},
        {"gif87a", bytes_of("GIF87a....."), FileKind::Image, ImageFormat::Gif},
        {"gif89a", gif_header(2, 2), FileKind::Image, ImageFormat::Gif},
        {"gif8 then text", bytes_of("GIF8 is not a picture"), FileKind::Text, std::nullopt},
        {"bmp", bmp_header(2, 2), FileKind::Image, ImageFormat::Bmp},
        {"text that starts with BM", bytes_of("BMW and other cars, in a list of fine things\n"), FileKind::Text,
         std::nullopt},
        {"utf-8 text", bytes_of("caf\xc3\xa9 <b>bold</b>\n"), FileKind::Text, std::nullopt},
        {"empty", {}, FileKind::Text, std::nullopt},
        {"a NUL byte in valid utf-8", nul_in_text, FileKind::Binary, std::nullopt},
        {"invalid utf-8", bytes_of("caf\xe9"), FileKind::Binary, std::nullopt},
        {"utf-8 cut inside a character", bytes_of("caf\xc3"), FileKind::Binary, std::nullopt},
        {"font", bytes_of(std::string_view("\0\1\0\0\0\x0e\0\x80", 8)), FileKind::Binary, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(file_kind(c.bytes), c.kind) << c.what;
        EXPECT_EQ(image_format(c.bytes), c.format) << c.what;
    }
}

// Three reads go through apply_job_event on the same app, each replacing viewed_file, so the test
// also shows that kind, bytes and text of one read do not linger into the next.
TEST(FileKind, AReadKeepsTheBytesAndShowsOtherBytesAsHex) {
    PelterApp app;
    const Bytes png = two_colour_png(4, 2);
    apply_job_event(app, JobEvent{JobEvent::FileContent{"notes.txt", png}});
    ASSERT_TRUE(app.viewed_file);
    EXPECT_EQ(app.viewed_file->kind, FileKind::Image) << "a picture under a text's name";
    EXPECT_EQ(app.viewed_file->bytes, png);
    // Copied out because the next read replaces viewed_file. Only that the number changes matters,
    // not its value.
    const std::uint64_t first_read = app.viewed_file->read;

    apply_job_event(app, JobEvent{JobEvent::FileContent{"logo.png", bytes_of("not a picture at all")}});
    EXPECT_EQ(app.viewed_file->kind, FileKind::Text) << "a text under a picture's name";
    EXPECT_EQ(app.viewed_file->text, "not a picture at all");
    EXPECT_NE(app.viewed_file->read, first_read);

    Bytes binary(2000);
    // Each byte is the low byte of its own offset, so the expected rows can be read off: the row
    // at 0x20 starts with 20 21, the one at 0x3f0 with f0 f1. The NUL at offset 0 is enough to
    // make the file Binary.
    for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<std::uint8_t>(i);
    apply_job_event(app, JobEvent{JobEvent::FileContent{"font.woff", binary}});
    EXPECT_EQ(app.viewed_file->kind, FileKind::Binary);
    EXPECT_EQ(app.viewed_file->bytes, binary) << "every byte as read, NUL bytes too";
    const std::string& shown = app.viewed_file->text;
    EXPECT_TRUE(shown.starts_with("00000000  00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |................|\n"))
        << shown.substr(0, 100);
    EXPECT_NE(shown.find("\n00000020  20 21 22 23 24 25 26 27  28 29 2a 2b 2c 2d 2e 2f  | !\"#$%&'()*+,-./|\n"),
              std::string::npos);
    // The first KiB ends with this row: 0x3f0 is 1008, and 1008 + 16 = 1024. A row at 0x400 would
    // be the first one past the limit. The newline in front ties each search to the start of a
    // row.
    EXPECT_NE(shown.find("\n000003f0  f0 f1"), std::string::npos) << "the whole first KiB";
    EXPECT_EQ(shown.find("\n00000400"), std::string::npos) << "nothing past the first KiB";
    EXPECT_TRUE(shown.ends_with("(the first 1024 of 2000 bytes)\n")) << shown.substr(shown.size() - 80);
}

// The 20 bytes make one full row and one of four, whose hex part is padded so that the text column
// stays in line. 7f, the newline and ff have no printable ASCII form and show as dots.
TEST(HexDump, ALineOfSixteenAndAShortLastLine) {
    EXPECT_EQ(hex_dump(bytes_of("0123456789abcdef\x7f\n\xffZ")),
              "00000000  30 31 32 33 34 35 36 37  38 39 61 62 63 64 65 66  |0123456789abcdef|\n"
              "00000010  7f 0a ff 5a                                       |...Z|\n");
    EXPECT_EQ(hex_dump({}), "");
    // The second argument caps the bytes dumped, and the cut leaves no note in the output. The
    // "first 1024 of 2000 bytes" line expected in the test above is therefore not part of
    // hex_dump's own result.
    EXPECT_EQ(hex_dump(bytes_of("abcdef"), 4), "00000000  61 62 63 64                                       |abcd|\n");
}

// Headers from a hostile server claim sizes whose pixels would take gigabytes:
// each is refused from the header alone, with a line that says so.
TEST(DecodeImage, HostileHeadersAreRefusedAndRealPicturesDecode) {
    struct Case {
        std::string what;
        Bytes bytes;
        // Both limits are inclusive: 8 x 2 needs 8 * 2 * 4 = 64 bytes and decodes with max_side 8
        // and max_pixel_bytes 64, while 4 x 4 needs the same 64 bytes and is refused at 63. Empty
        // braces keep the defaults.
        ui::ImageLimits limits;
        std::string error;  // empty: decodes
    };
    const std::string more_than = " pixels is more than 8192 \u00d7 8192 or 64.0 MiB of pixels";
    // The sides and the bytes are limited separately. 9000 x 100 needs only 3,600,000 bytes but is
    // too wide; 5000 x 5000 keeps both sides under 8192 but needs 100,000,000 bytes, more than the
    // 67,108,864 of 64 MiB.
    const std::vector<Case> cases{
        {"png too wide", png_header(9000, 100), {}, "picture not shown: 9000 \u00d7 100" + more_than},
        {"png too many pixels", png_header(5000, 5000), {}, "picture not shown: 5000 \u00d7 5000" + more_than},
        {"gif too large", gif_header(60000, 60000), {}, "picture not shown: 60000 \u00d7 60000" + more_than},
        {"bmp too tall", bmp_header(10, 9000), {}, "picture not shown: 10 \u00d7 9000" + more_than},
        {"a real picture past the limit given",
         two_colour_png(3, 2),
         {.max_side = 2},
         "picture not shown: 3 \u00d7 2 pixels is more than 2 \u00d7 2 or 64.0 MiB of pixels"},
        {"a real picture past the bytes given",
         two_colour_png(4, 4),
         {.max_pixel_bytes = 63},
         "picture not shown: 4 \u00d7 4 pixels is more than 8192 \u00d7 8192 or 63 B of pixels"},
        {"png past the decoder's own bound", png_header(20000, 20000), {}, "cannot decode the picture: "},
        {"a header and no pixels", png_header(4, 4), {}, "cannot decode the picture: "},
        {"a signature alone", bytes_of("\x89PNG\r\n\x1a\n"), {}, "cannot decode the picture: "},
        {"the largest allowed size", two_colour_png(8, 2), {.max_side = 8, .max_pixel_bytes = 64}, ""},
    };
    for (const Case& c : cases) {
        auto image = ui::decode_image(c.bytes, c.limits);
        if (c.error.empty()) {
            // gtest evaluates what is streamed only when the assertion fails, so error() is not
            // called on a decoded image.
            ASSERT_TRUE(image) << c.what << ": " << image.error();
            continue;
        }
        ASSERT_FALSE(image) << c.what;
        // Only the start is compared, so the rows that end in "cannot decode the picture: " do not
        // depend on the decoder's wording of the reason.
        EXPECT_TRUE(image.error().starts_with(c.error)) << c.what << ": " << image.error();
    }

    const auto image = ui::decode_image(two_colour_png(4, 2));
    ASSERT_TRUE(image) << image.error();
    EXPECT_EQ(image->width, 4);
    EXPECT_EQ(image->height, 2);
    ASSERT_EQ(image->pixels.size(), 4u * 2 * 4);
    // The first pixel lies in the left half and the last in the right, so swapped channels or
    // mirrored rows would fail. PNG is lossless, which allows exact values.
    EXPECT_EQ(Bytes(image->pixels.begin(), image->pixels.begin() + 4), (Bytes{230, 40, 30, 255}));
    EXPECT_EQ(Bytes(image->pixels.end() - 4, image->pixels.end()), (Bytes{20, 200, 30, 255}));
}

// The smaller of the two scales wins: for 640 x 480 in 400 x 200 they are 0.625 and 0.4167, and
// 640 * 0.4167 gives 266.67. Small pictures are enlarged, 10 x 5 by 40. A zero side in picture or
// room gives 0 x 0 instead of a division by zero.
TEST(FittedSize, TheWholePictureAspectKept) {
    struct Case {
        ImVec2 picture;
        ImVec2 room;
        ImVec2 fitted;
    };
    const std::vector<Case> cases{
        {{640, 480}, {400, 200}, {266.666f, 200}},
        {{1000, 100}, {400, 200}, {400, 40}},
        {{10, 5}, {400, 200}, {400, 200}},
        {{50, 50}, {400, 200}, {200, 200}},
        {{0, 10}, {400, 200}, {0, 0}},
        {{10, 10}, {0, 200}, {0, 0}},
    };
    for (const Case& c : cases) {
        const ImVec2 fitted = ui::fitted_size(c.picture, c.room);
        EXPECT_NEAR(fitted.x, c.fitted.x, 0.01f) << c.picture.x << "x" << c.picture.y;
        EXPECT_NEAR(fitted.y, c.fitted.y, 0.01f) << c.picture.x << "x" << c.picture.y;
    }
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a comparison with non-empty content also shows that the file exists.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(SaveFile, WholeNeverOverAFileUnlessToldAndNoTemporaryLeft) {
    TempDir dir;
    const std::string path = (dir.path() / "logo.png").string();
    const Bytes png = two_colour_png(4, 2);
    ASSERT_TRUE(save_file(path, png, SaveRule::KeepExisting));
    EXPECT_EQ(read_file(path), std::string(png.begin(), png.end()));

    const auto refused = save_file(path, bytes_of("other"), SaveRule::KeepExisting);
    ASSERT_FALSE(refused);
    // exists sets a refusal because something is already at the path apart from other failures,
    // such as the missing folder further down, where asking about a replacement would make no
    // sense.
    EXPECT_TRUE(refused.error().exists) << refused.error().text;
    EXPECT_EQ(read_file(path), std::string(png.begin(), png.end()));

    ASSERT_TRUE(save_file(path, bytes_of("other"), SaveRule::ReplaceExisting));
    EXPECT_EQ(read_file(path), "other");

    // A symbolic link at the path is not followed into the file it names.
    const fs::path elsewhere = dir.write("elsewhere.txt", "theirs");
    fs::create_symlink(elsewhere, dir.path() / "link.png");
    EXPECT_FALSE(save_file((dir.path() / "link.png").string(), png, SaveRule::KeepExisting));
    ASSERT_TRUE(save_file((dir.path() / "link.png").string(), png, SaveRule::ReplaceExisting));
    EXPECT_EQ(read_file(elsewhere), "theirs");
    // The link itself gave way to a plain file of the same name, which is why link.png still
    // stands in the listing below.
    EXPECT_FALSE(fs::is_symlink(dir.path() / "link.png"));

    const auto missing = save_file((dir.path() / "no-such-folder" / "f").string(), png, SaveRule::KeepExisting);
    ASSERT_FALSE(missing);
    EXPECT_FALSE(missing.error().exists);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    // directory_iterator promises no order, hence the sort. All the saves above used this folder,
    // so the exact list would show a temporary left behind by a successful, a refused or a failed
    // one.
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"elsewhere.txt", "link.png", "logo.png"}));
}

// The view of each kind in real frames; textures come from a counting maker
// in place of OpenGL.
class FileViewFrames : public ::testing::Test {
protected:
    // The counting maker must be in place before the first frame, so that no picture reaches
    // OpenGL.
    void SetUp() override {
        ui.ui().image = ui::ImageTexture({.upload =
                                              [this](const ui::RgbaImage& image) {
                                                  uploaded.push_back(image.width);
                                                  // The id is the count of uploads so far: 1, 2, 3 and
                                                  // so on, never null. A test can therefore tell from
                                                  // released which upload was freed.
                                                  return reinterpret_cast<ImTextureID>(uploaded.size());
                                              },
                                          .release = [this](ImTextureID id) { released.push_back(id); }});
        ui.frame(app);
    }

    // Plays the end of a read without a server: the event fills app.viewed_file, and the frames
    // draw it. Textures are made and freed while drawing, so uploaded and released are up to date
    // when this returns.
    void read(const std::string& name, const Bytes& bytes) {
        apply_job_event(app, JobEvent{JobEvent::FileContent{name, bytes}});
        ui.frame(app);
        ui.frame(app);  // the scroll areas settle
    }

    // Before the frames' Ui, whose picture is freed into them when it goes.
    std::vector<int> uploaded;
    std::vector<ImTextureID> released;
    // The width of 600 is the right edge that the wide picture is held against below.
    HeadlessUi ui{ImVec2(600.0f, 1000.0f)};
    PelterApp app;
};

TEST_F(FileViewFrames, APictureFitsWithItsSizeAndItsTextureGoesWithIt) {
    read("images/wide.png", two_colour_png(640, 80));
    ASSERT_TRUE(ui.has(ui::PICTURE)) << testing::PrintToString(app.log);
    EXPECT_EQ(ui.widget(ui::PICTURE_SIZE).text, "640 \u00d7 80");
    EXPECT_TRUE(ui.has("640 \u00d7 80"));
    EXPECT_FALSE(ui.has(ui::COPY_FILE_VIEW)) << "a picture has no text to copy";
    EXPECT_TRUE(ui.has(ui::SAVE_AS));
    const ui::WidgetInfo wide = ui.widget(ui::PICTURE);
    const float width = wide.max.x - wide.min.x;
    const float height = wide.max.y - wide.min.y;
    // 640 / 80 = 8. Here the width of the view is the limit; the tall picture below meets the
    // height limit instead.
    EXPECT_NEAR(width / height, 8.0f, 0.05f) << "aspect kept";
    EXPECT_LE(wide.max.x, 600.0f);
    EXPECT_GT(width, 500.0f) << "as wide as the view";
    EXPECT_GE(wide.min.y, ui.widget(ui::PICTURE_SIZE).max.y) << "the size stands above the picture";
    EXPECT_EQ(uploaded, (std::vector<int>{640})) << "one texture, made once for all frames";

    read("images/tall.png", two_colour_png(30, 900));
    const ui::WidgetInfo tall = ui.widget(ui::PICTURE);
    EXPECT_NEAR(tall.max.y - tall.min.y, ui::PICTURE_MAX_HEIGHT, 0.5f);
    EXPECT_NEAR((tall.max.x - tall.min.x) / (tall.max.y - tall.min.y), 30.0f / 900.0f, 0.002f);
    EXPECT_EQ(uploaded, (std::vector<int>{640, 30}));
    // Id 1 is what the first upload returned, so it is the wide picture that went and the tall one
    // that stays.
    EXPECT_EQ(released, (std::vector<ImTextureID>{reinterpret_cast<ImTextureID>(1)})) << "the first one freed";

    // The same picture read again is a new read: its texture is made again.
    read("images/tall.png", two_colour_png(30, 900));
    EXPECT_EQ(uploaded.size(), 3u);

    read("index.html", bytes_of("<p>hello</p>\n"));
    // Three uploads and now three releases: no texture outlives the picture it was made for, even
    // when what follows needs none.
    EXPECT_EQ(released.size(), 3u) << "a text in the view frees the picture";
    EXPECT_FALSE(ui.has(ui::PICTURE));
    EXPECT_TRUE(ui.has(ui::COPY_FILE_VIEW));
    EXPECT_TRUE(ui.has(ui::SAVE_AS));

    // A view put in place without a read's number is drawn all the same.
    app.viewed_file = ViewedFile{"set.png", "", two_colour_png(10, 10), FileKind::Image};
    // Two frames, as in read(), which this assignment goes around.
    ui.frame(app);
    ui.frame(app);
    ASSERT_TRUE(ui.has(ui::PICTURE_SIZE));
    EXPECT_EQ(ui.widget(ui::PICTURE_SIZE).text, "10 \u00d7 10");
}

TEST_F(FileViewFrames, APictureThatCannotBeDrawnSaysWhyAndShowsItsBytes) {
    read("huge.png", png_header(10000, 10000));
    EXPECT_FALSE(ui.has(ui::PICTURE));
    // The refusal comes before the upload, so no texture is made for a picture over the limits.
    EXPECT_TRUE(uploaded.empty());
    const std::string why =
        "picture not shown: 10000 \u00d7 10000 pixels is more than 8192 \u00d7 8192 or 64.0 MiB of pixels";
    EXPECT_TRUE(ui.has(why));
    // The hex view stands in for the picture, and these eight bytes are the PNG signature as
    // png_header wrote it.
    EXPECT_TRUE(app.viewed_file->text.starts_with("00000000  89 50 4e 47 0d 0a 1a 0a"));

    // The NULs make this Binary although the bytes are valid UTF-8. Its arrival must also take the
    // earlier picture's message away.
    read("font.woff", bytes_of(std::string_view("wOFF\0\1\0\0", 8)));
    EXPECT_FALSE(ui.has(why));
    EXPECT_TRUE(ui.has(ui::COPY_FILE_VIEW)) << "the hex view is text to copy";
}

TEST_F(FileViewFrames, SaveAsWritesTheBytesAndAsksBeforeReplacing) {
    TempDir dir;
    const fs::path target = dir.path() / "saved.png";
    std::vector<std::string> suggested;
    // Answers in place of the system's dialog, with the same target each time, so the second and
    // third saves meet the file that the first one wrote. It refers to locals of this test, so no
    // save may be started after they are gone.
    ui.ui().browse.pick_save_path = [&](const std::string& name, std::stop_token) -> ui::FolderDialog::Answer {
        suggested.push_back(name);
        return ui::FolderPick{target.string()};
    };
    const Bytes png = two_colour_png(8, 4);
    read("images/logo.png", png);
    // Makes a predicate on the last log line, used both for frames_until and called directly at
    // the end. It holds only a view of start, which is enough for the literals passed here.
    const auto logged = [](std::string_view start) {
        return [start](const PelterApp& a) { return !a.log.empty() && a.log.back().starts_with(start); };
    };
    ui.click(app, ui::SAVE_AS);
    ASSERT_TRUE(ui.frames_until(app, logged("Saved"))) << testing::PrintToString(app.log);
    // Only the last part of the viewed path is offered as a name, while the log line keeps the
    // whole path.
    EXPECT_EQ(suggested, std::vector<std::string>{"logo.png"});
    EXPECT_EQ(app.log.back(),
              "Saved 'images/logo.png' as " + target.string() + " (" + std::to_string(png.size()) + " bytes)");
    EXPECT_EQ(read_file(target), std::string(png.begin(), png.end()));

    // Over the file now there: asked first; Cancel leaves it, Replace replaces.
    read("index.html", bytes_of("<p>hello</p>\n"));
    ui.click(app, ui::SAVE_AS);
    // Waits until the question is drawn, so the click that follows finds its button.
    ASSERT_TRUE(ui.frames_until(app, [&](const PelterApp&) { return ui.has(ui::REPLACE_FILE); }));
    EXPECT_TRUE(ui.has(target.string() + " exists already. Replace it?"));
    ui.click(app, ui::DO_NOT_REPLACE);
    EXPECT_EQ(app.log.back(), "Not saved: " + target.string() + " was left as it was");
    // The view holds index.html by now, but the target must still have the picture's bytes from
    // the first save.
    EXPECT_EQ(read_file(target), std::string(png.begin(), png.end()));
    // The click's last frame may still have drawn the question, so one more frame is needed before
    // looking for its absence.
    ui.frame(app);
    EXPECT_FALSE(ui.has(ui::REPLACE_FILE));

    ui.click(app, ui::SAVE_AS);
    ASSERT_TRUE(ui.frames_until(app, [&](const PelterApp&) { return ui.has(ui::REPLACE_FILE); }));
    ui.click(app, ui::REPLACE_FILE);
    // No wait here: the save must be done within the click's own frames. The line checked after
    // Cancel began with "Not saved", so that one could not pass for this result.
    EXPECT_TRUE(logged("Saved")(app)) << testing::PrintToString(app.log);
    EXPECT_EQ(read_file(target), "<p>hello</p>\n");
}

}  // namespace
}  // namespace pelter::test
