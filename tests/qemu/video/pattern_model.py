"""The picture AdapterControl's `pattern` subcommand should leave on the screen
(BltPattern.cpp draws it; the numbers here are the same), computed independently of
the driver and compared pixel by pixel with a QEMU screendump.

In the VGA planar mode every 24-bit colour becomes one of 16 colour indices (one of
the sixteen colours the driver reports becomes its own index; any other colour a
half-bright bit per component from 0x80, the bright bit when any component reaches
0xC0, a pure primary staying dark), and the screen shows each index in the colour
the BIOS's mode 12h palette gives it: the 16 EGA colours, built of the 6-bit DAC
levels 00h, 15h, 2Ah and 3Fh, which QEMU 7.2's screendump shows as 0, 87, 168 and 255
(measured on every adapter of the matrix).
"""

BACKGROUND = (0x30, 0x40, 0x50)
# (x, y, width, height, (red, green, blue))
FILLS = [
    (3, 5, 250, 60, (0xFF, 0x00, 0x00)), (101, 41, 199, 83, (0x10, 0xC0, 0x10)),
    (261, 17, 13, 200, (0xFF, 0xFF, 0x00)), (320, 100, 200, 150, (0x00, 0x00, 0xFF)),
    (400, 300, 1, 1, (0xFF, 0xFF, 0xFF)), (7, 470, 633, 3, (0x80, 0x80, 0x80)),
    (560, 20, 70, 40, (0xFF, 0x10, 0xF0)), (600, 400, 33, 50, (0x98, 0x98, 0x00)),
]
# The sixteen colours the driver reports for the planar mode's indices.
PLANAR_PALETTE = [
    (0x00, 0x00, 0x00), (0x00, 0x00, 0x98), (0x00, 0x98, 0x00), (0x00, 0x98, 0x98),
    (0x98, 0x00, 0x00), (0x98, 0x00, 0x98), (0x98, 0x98, 0x00), (0x98, 0x98, 0x98),
    (0x10, 0x10, 0x10), (0x10, 0x10, 0xFF), (0x10, 0xFF, 0x10), (0x10, 0xFF, 0xFF),
    (0xFF, 0x10, 0x10), (0xFF, 0x10, 0xF0), (0xFF, 0xFF, 0x10), (0xFF, 0xFF, 0xFF),
]
# A row of squares in those colours, edges off byte boundaries.
FILLS += [(5 + 37 * i, 350, 35, 40, rgb) for i, rgb in enumerate(PLANAR_PALETTE)]
GRADIENT_SIZE = (300, 140)
GRADIENT_SOURCE = (17, 9)
GRADIENT_TARGET = (45, 200, 256, 112)  # x, y, width, height
# (source x, source y, x, y, width, height)
COPIES = [(40, 190, 53, 207, 300, 130), (320, 96, 304, 80, 160, 100)]

_OFF, _LOW, _HIGH, _FULL = 0, 87, 168, 255
EGA_SCREEN_COLOURS = [
    (_OFF, _OFF, _OFF), (_OFF, _OFF, _HIGH), (_OFF, _HIGH, _OFF), (_OFF, _HIGH, _HIGH),
    (_HIGH, _OFF, _OFF), (_HIGH, _OFF, _HIGH), (_HIGH, _LOW, _OFF), (_HIGH, _HIGH, _HIGH),
    (_LOW, _LOW, _LOW), (_LOW, _LOW, _FULL), (_LOW, _FULL, _LOW), (_LOW, _FULL, _FULL),
    (_FULL, _LOW, _LOW), (_FULL, _LOW, _FULL), (_FULL, _FULL, _LOW), (_FULL, _FULL, _FULL),
]


def colour_index(rgb):
    if tuple(rgb) in PLANAR_PALETTE:
        return PLANAR_PALETTE.index(tuple(rgb))
    red, green, blue = rgb
    index = (4 if red >= 0x80 else 0) | (2 if green >= 0x80 else 0) | (1 if blue >= 0x80 else 0)
    bright = sum(c >= 0xC0 for c in rgb)
    if bright:
        index |= 8
    if bright == 1 and sum(c == 0 for c in rgb) == 2:
        index &= 7
    return index


def gradient_pixel(x, y):
    width, height = GRADIENT_SIZE
    return (x * 255 // (width - 1), y * 255 // (height - 1), (x + 2 * y) & 0xFF)


def expected_screen(width, height, planar):
    """The screen as rows of (r, g, b) tuples."""
    shown = (lambda rgb: EGA_SCREEN_COLOURS[colour_index(rgb)]) if planar else (lambda rgb: rgb)
    screen = [[shown(BACKGROUND)] * width for _ in range(height)]
    for x, y, w, h, rgb in FILLS:
        colour = shown(rgb)
        for row in range(y, y + h):
            screen[row][x:x + w] = [colour] * w
    sx, sy = GRADIENT_SOURCE
    gx, gy, gw, gh = GRADIENT_TARGET
    for row in range(gh):
        screen[gy + row][gx:gx + gw] = [shown(gradient_pixel(sx + col, sy + row)) for col in range(gw)]
    for sx, sy, x, y, w, h in COPIES:
        block = [screen[sy + row][sx:sx + w] for row in range(h)]
        for row in range(h):
            screen[y + row][x:x + w] = block[row]
    return screen


def differing_pixels(screen, width, height, pixels):
    """Pixels of a screendump (rgb bytes) that differ from the expected screen; the
    first few positions for the report."""
    count = 0
    first = []
    for y in range(height):
        row = screen[y]
        base = y * width * 3
        flat = bytes(c for rgb in row for c in rgb)
        if flat == pixels[base:base + width * 3]:
            continue
        for x in range(width):
            got = tuple(pixels[base + 3 * x:base + 3 * x + 3])
            if got != row[x]:
                count += 1
                if len(first) < 5:
                    first.append(((x, y), got, row[x]))
    return count, first
