// make_icon: draws the application icon from its shape list (res/app_icon.shapes)
// at every size a Windows .ico file carries and writes the .ico.
//
//   make_icon SHAPES OUT.ico
//
// Sizes 16, 20, 24, 32, 40, 48, 64 and 128 are stored as 32-bit DIBs with an
// AND mask, 256 as PNG, the layout Windows Vista and later read. Every pixel is
// sampled 8 x 8 times, so that small sizes stay smooth. The output is rewritten
// only when its bytes change.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Colour {
  double r = 0, g = 0, b = 0, a = 0;  // 0..1, not premultiplied
};

struct Shape {
  std::string kind;
  std::vector<double> v;   // numbers in file order
  Colour c0, c1;           // colours (c1 only for the gradient)
};

bool ParseColour(const std::string& text, Colour* c) {
  if (text.size() != 8) return false;
  unsigned long value = std::stoul(text, nullptr, 16);
  c->r = ((value >> 24) & 0xFF) / 255.0;
  c->g = ((value >> 16) & 0xFF) / 255.0;
  c->b = ((value >> 8) & 0xFF) / 255.0;
  c->a = (value & 0xFF) / 255.0;
  return true;
}

bool ReadShapes(const char* path, std::vector<Shape>* shapes, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = std::string("cannot open ") + path;
    return false;
  }
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    Shape shape;
    if (!(words >> shape.kind)) continue;
    std::vector<std::string> items((std::istream_iterator<std::string>(words)),
                                   std::istream_iterator<std::string>());
    bool ok = true;
    auto number_at = [&](size_t i) { return std::stod(items.at(i)); };
    try {
      if (shape.kind == "rrect" && items.size() == 7) {
        for (int i = 0; i < 5; ++i) shape.v.push_back(number_at(i));
        ok = ParseColour(items[5], &shape.c0) && ParseColour(items[6], &shape.c1);
      } else if (shape.kind == "circle" && items.size() == 4) {
        for (int i = 0; i < 3; ++i) shape.v.push_back(number_at(i));
        ok = ParseColour(items[3], &shape.c0);
      } else if (shape.kind == "arc" && items.size() == 7) {
        for (int i = 0; i < 6; ++i) shape.v.push_back(number_at(i));
        ok = ParseColour(items[6], &shape.c0);
      } else if (shape.kind == "poly" && items.size() >= 7 && items.size() % 2 == 1) {
        ok = ParseColour(items[0], &shape.c0);
        for (size_t i = 1; i < items.size(); ++i) shape.v.push_back(number_at(i));
      } else {
        ok = false;
      }
    } catch (...) {
      ok = false;
    }
    if (!ok) {
      *error = std::string(path) + ":" + std::to_string(number) + ": cannot read: " + line;
      return false;
    }
    shapes->push_back(shape);
  }
  if (shapes->empty()) {
    *error = std::string(path) + ": no shapes";
    return false;
  }
  return true;
}

// Whether the point (x, y) on the 256 canvas lies in the shape; *colour is the
// shape's colour there.
bool Inside(const Shape& s, double x, double y, Colour* colour) {
  *colour = s.c0;
  if (s.kind == "rrect") {
    const double x0 = s.v[0], y0 = s.v[1], x1 = s.v[2], y1 = s.v[3], r = s.v[4];
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const double cx = std::clamp(x, x0 + r, x1 - r), cy = std::clamp(y, y0 + r, y1 - r);
    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) > r * r) return false;
    const double t = (y - y0) / (y1 - y0);
    colour->r = s.c0.r + (s.c1.r - s.c0.r) * t;
    colour->g = s.c0.g + (s.c1.g - s.c0.g) * t;
    colour->b = s.c0.b + (s.c1.b - s.c0.b) * t;
    colour->a = s.c0.a + (s.c1.a - s.c0.a) * t;
    return true;
  }
  if (s.kind == "circle") {
    return (x - s.v[0]) * (x - s.v[0]) + (y - s.v[1]) * (y - s.v[1]) <= s.v[2] * s.v[2];
  }
  if (s.kind == "arc") {
    const double dx = x - s.v[0], dy = s.v[1] - y;  // y grows downwards
    const double d = std::sqrt(dx * dx + dy * dy);
    if (d < s.v[2] || d > s.v[3]) return false;
    const double angle = std::atan2(dy, dx) * 180.0 / 3.14159265358979323846;
    return angle >= s.v[4] && angle <= s.v[5];
  }
  // poly: even-odd rule.
  bool in = false;
  const size_t n = s.v.size() / 2;
  for (size_t i = 0, j = n - 1; i < n; j = i++) {
    const double xi = s.v[2 * i], yi = s.v[2 * i + 1], xj = s.v[2 * j], yj = s.v[2 * j + 1];
    if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
  }
  return in;
}

// RGBA, top row first, not premultiplied.
std::vector<uint8_t> Render(const std::vector<Shape>& shapes, int size) {
  constexpr int kSamples = 8;
  std::vector<uint8_t> pixels(static_cast<size_t>(size) * size * 4);
  const double scale = 256.0 / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double r = 0, g = 0, b = 0, a = 0;  // premultiplied sums
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          const double x = (px + (sx + 0.5) / kSamples) * scale;
          const double y = (py + (sy + 0.5) / kSamples) * scale;
          double cr = 0, cg = 0, cb = 0, ca = 0;
          for (const Shape& shape : shapes) {
            Colour c;
            if (!Inside(shape, x, y, &c)) continue;
            cr = c.r * c.a + cr * (1 - c.a);
            cg = c.g * c.a + cg * (1 - c.a);
            cb = c.b * c.a + cb * (1 - c.a);
            ca = c.a + ca * (1 - c.a);
          }
          r += cr, g += cg, b += cb, a += ca;
        }
      }
      const double n = kSamples * kSamples;
      uint8_t* out = &pixels[(static_cast<size_t>(py) * size + px) * 4];
      const double alpha = a / n;
      auto channel = [&](double premultiplied) {
        return static_cast<uint8_t>(
            std::lround(alpha > 0 ? std::clamp(premultiplied / n / alpha, 0.0, 1.0) * 255 : 0));
      };
      out[0] = channel(r), out[1] = channel(g), out[2] = channel(b);
      out[3] = static_cast<uint8_t>(std::lround(alpha * 255));
    }
  }
  return pixels;
}

void Put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(v & 0xFF), out->push_back((v >> 8) & 0xFF);
}
void Put32(std::vector<uint8_t>* out, uint32_t v) { Put16(out, v & 0xFFFF), Put16(out, v >> 16); }
void PutBe32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back((v >> shift) & 0xFF);
}

void PngChunk(std::vector<uint8_t>* png, const char* type, const std::vector<uint8_t>& data) {
  PutBe32(png, static_cast<uint32_t>(data.size()));
  std::vector<uint8_t> body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  png->insert(png->end(), body.begin(), body.end());
  PutBe32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

std::vector<uint8_t> EncodePng(const std::vector<uint8_t>& rgba, int size) {
  std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<uint8_t> header;
  PutBe32(&header, size), PutBe32(&header, size);
  header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA
  PngChunk(&png, "IHDR", header);
  std::vector<uint8_t> raw;
  for (int y = 0; y < size; ++y) {
    raw.push_back(0);  // no filter
    raw.insert(raw.end(), rgba.begin() + static_cast<size_t>(y) * size * 4,
               rgba.begin() + static_cast<size_t>(y + 1) * size * 4);
  }
  uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
  std::vector<uint8_t> packed(packedSize);
  compress2(packed.data(), &packedSize, raw.data(), static_cast<uLong>(raw.size()), 9);
  packed.resize(packedSize);
  PngChunk(&png, "IDAT", packed);
  PngChunk(&png, "IEND", {});
  return png;
}

// BITMAPINFOHEADER with double height, BGRA rows bottom-up, then the AND mask.
std::vector<uint8_t> EncodeDib(const std::vector<uint8_t>& rgba, int size) {
  std::vector<uint8_t> dib;
  Put32(&dib, 40), Put32(&dib, size), Put32(&dib, size * 2);
  Put16(&dib, 1), Put16(&dib, 32);
  for (int i = 0; i < 6; ++i) Put32(&dib, 0);
  for (int y = size - 1; y >= 0; --y) {
    for (int x = 0; x < size; ++x) {
      const uint8_t* p = &rgba[(static_cast<size_t>(y) * size + x) * 4];
      dib.insert(dib.end(), {p[2], p[1], p[0], p[3]});
    }
  }
  const int maskStride = ((size + 31) / 32) * 4;
  for (int y = size - 1; y >= 0; --y) {
    std::vector<uint8_t> row(maskStride, 0);
    for (int x = 0; x < size; ++x) {
      if (rgba[(static_cast<size_t>(y) * size + x) * 4 + 3] == 0) row[x / 8] |= 0x80 >> (x % 8);
    }
    dib.insert(dib.end(), row.begin(), row.end());
  }
  return dib;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_icon SHAPES OUT.ico\n");
    return 2;
  }
  std::vector<Shape> shapes;
  std::string error;
  if (!ReadShapes(argv[1], &shapes, &error)) {
    std::fprintf(stderr, "make_icon: %s\n", error.c_str());
    return 1;
  }
  const int sizes[] = {16, 20, 24, 32, 40, 48, 64, 128, 256};
  std::vector<std::vector<uint8_t>> images;
  for (int size : sizes) {
    std::vector<uint8_t> rgba = Render(shapes, size);
    images.push_back(size == 256 ? EncodePng(rgba, size) : EncodeDib(rgba, size));
  }
  std::vector<uint8_t> ico;
  Put16(&ico, 0), Put16(&ico, 1), Put16(&ico, static_cast<uint32_t>(images.size()));
  uint32_t offset = 6 + 16 * static_cast<uint32_t>(images.size());
  for (size_t i = 0; i < images.size(); ++i) {
    const int size = sizes[i];
    ico.push_back(size == 256 ? 0 : size), ico.push_back(size == 256 ? 0 : size);
    ico.push_back(0), ico.push_back(0);
    Put16(&ico, 1), Put16(&ico, 32);
    Put32(&ico, static_cast<uint32_t>(images[i].size())), Put32(&ico, offset);
    offset += static_cast<uint32_t>(images[i].size());
  }
  for (const auto& image : images) ico.insert(ico.end(), image.begin(), image.end());

  std::ifstream old(argv[2], std::ios::binary);
  std::vector<uint8_t> existing((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  old.close();
  if (existing == ico) return 0;
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(ico.data()), static_cast<std::streamsize>(ico.size()));
  if (!out) {
    std::fprintf(stderr, "make_icon: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
