// Prints the pixels of one row of an X window, one value a line, left to right, as the X server
// holds them: equal colours print equal. Usage: window_pixels WINDOW_ID X Y WIDTH
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: window_pixels WINDOW_ID X Y WIDTH\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "window_pixels: cannot open the display\n");
    return 1;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  const int x = std::atoi(argv[2]);
  const int y = std::atoi(argv[3]);
  const unsigned width = static_cast<unsigned>(std::atoi(argv[4]));
  XImage* image = XGetImage(display, window, x, y, width, 1, AllPlanes, ZPixmap);
  if (image == nullptr) {
    std::fprintf(stderr, "window_pixels: cannot read the window\n");
    XCloseDisplay(display);
    return 1;
  }
  for (unsigned i = 0; i < width; ++i)
    std::printf("%06lx\n", XGetPixel(image, static_cast<int>(i), 0));
  XDestroyImage(image);
  XCloseDisplay(display);
  return 0;
}
