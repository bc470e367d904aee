// The program's icon: a 64x64 PNG inside an ICO, as base64. Made by scripts/make_icon.sh.
#include "desktop/icon_data.hpp"

namespace brimlet {

// appIcon reads this text: QByteArray::fromBase64 turns it back into bytes and
// QImage::loadFromData parses those bytes as an ICO. If parsing fails, appIcon returns a null
// QIcon, so the window and the tray show no picture and nothing reports an error. The adjacent
// literals are joined into one string by the language. Any edit must leave the joined text as
// base64 of a whole ICO file. Both the pointer and the text it points to are const, so neither can
// change at run time.
const char* const iconStr =
    "AAABAAEAQEAAAAEAIACnBQAAFgAAAIlQTkcNChoKAAAADUlIRFIAAABAAAAAQAgGAAAAqmlx3gAABW5JREFUeNrtm39MVWUY"
    "xz/ncOMiNiIQTc284m8xdToNf+TcXDiXpOWabWVTmyP4x2arPypbbW21zOXKdNiydGv+Ws2kDUfpkpUSbEXCwiYqYCZCJIhy"
    "vdwrtz+eezz3Ahcu9wcvl8t3e3fen895n+857/u8533Po9ELrPnu8UAWkA1kAmm9tVGMRqAEKACKHDlabU+VtR4UzwT2AdNV"
    "axQiqoBNjhytJCACrPnuRGAP8KLqnocZ+4E8R47W5pcAa747FWFsoL/mwaIRmO7I0Zq6EOB58jWDWHlvEmzGm6B7FeyOAeXx"
    "6LjHSGhwb8I7q7pn/YyFjhytxHgD9qnujQLsA9A8dr5GdW8UwaYji5xYRZaOrPBiFdk6sryNVWTqxIbp84c0PXQZ0Q2Lyptv"
    "ngGfLpH4f3dgzIEBSMDSMVC0qmu+qwNuOqG6BU7Uwe5KaG7vfwUiToDfhjqkWGHBSAnrJsGib+G2K3AZjXb47V+JtziihICj"
    "F+GvZrDGQdY4mJ0q+VOT4bnJ8EVV7zJ0DRLi4NhlCSoRFAHHayS+oxzqN5hlkx8w453Hd8ZheHc+PGWDUYmwrkiu/uaA3Az4"
    "eLFZNvMwfJAJq2wQp8HJv2HrGahvgxXj4K158Giq1D1YDe+UgbMjAgQYiNdh5XjfvAa7n5voUPgkzBkR3L0sOpxYBbNSzbxn"
    "0mFmCmwvh73LzO/6McPh1dkw3AKv/BIBAo74WTg32OHrC92XJcWL8mfroaQBxg7v21yRFC/Kfl8LaQnw2CjJn5IMny+Tp/7j"
    "VVjykBAAsHEabCuFVmeYCegOdhesPwnX2/zX+eo85BaD2ysvfUbg93jjV9h5TuaPy8/L8AHocMPyAqi6IcScXi351jjISIGS"
    "62Em4JtLcKEF7tNhfpqYyWEWOL4Snj4Bp6523+79332V7yu+PG8qfOmmScDZ66I8mFcDydbe5faZgMPV5iQIcOgJWDNBGN+5"
    "GGYd6drmzl2obQ1e+VYntLT7yjPgLdfVadILZJkb8lK4rMGMT0mGlISuddqcAYvrFs67/svavcp0rXdZYSfAmJAMWILohEr0"
    "eQismwRz03znAAM1rf5N4UBFnwlYm959vqsDtgZgdwcaQjKDdhdcvQ1n6mFXJZxrCkWaGmjWfHco1inqEfMbIkMEqO6AaoRt"
    "S2wgbG8pJSDcGJUItS+Y6aXHoLQhaHF+EfNDIOYJ6NchkG2Dl6bBvDT5VG1th7JG+KwSiq6Y9X7IhsdH+7YtXmPGD1bDxlNR"
    "RICGbFutn+Kbn5Ig+3krxsGH5fB2aX/0RgEBeTNN5e0u2PEHVDTB7BHw2hz5sHp9jmyZFdbB3j+h+Bq8OdeUsbsSrtySeFVz"
    "lBGwZZYZ31Yq3w0A39XI2cLLGZLOzRACjl4UK+BNwKHqyFiBiBMwOhEeud9Mf7RIQncIdtc4FETcCjwYwL6cgaT4/icg4m/A"
    "jU5HXnnFcNLPxqmK79KIvwHX2szJC2D5w7KR2TkkWmBCklmv86nOsAg9qn6ZBD+pgO0LJb42HSxZciZ42wkTk+SMcdlYMYOn"
    "/5F6zQ6xGIbi7y2AghohprAOzjdHEQG7KuRYyzCFq20SekKHW06Cnp0o6fkjJQDU26OMADew+Sd56humiiKpCXDLKUOkokme"
    "amGdb7stP4PjriyURgzr4df2EDC0Jaa6A6oxRIDqDqiGjvw/H6to1BEHo1hFiY54V8UqCnSgSHUvFKJI9/jVBfBz26BDlSNH"
    "qzWswCbVvVGATeAxgx6nwig5yggL9huOlN7rgFxiwyQ2AnlG4h4BHj+66YOcBMNx8t4PfT4rQY9HpQ1xMx1sOIA4TPr8xjHk"
    "PN1b68HuPv8/42ii6meBuXMAAAAASUVORK5CYII=";

}  // namespace brimlet
