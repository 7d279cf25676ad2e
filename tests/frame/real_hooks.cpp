/*
 * The measurement layer's real lifecycle hooks (driver/platform/hooks.cpp)
 * under names of their own, for the frame double: frame_double.cpp defines
 * the names the frame calls, counts each call and hands it on to these.  A
 * rename at compile time rather than the linker's symbol wrapping, so that
 * the double is built the same way by the host's linker and by the device
 * build's, which has no such option; the frame's own objects stay exactly as
 * the driver's build compiles them.
 */
#define PlatformInit FrameDoubleRealPlatformInit
#define PlatformDeinit FrameDoubleRealPlatformDeinit
#define PlatformPowerHandler FrameDoubleRealPlatformPowerHandler
#define PlatformResume FrameDoubleRealPlatformResume
#include "platform/hooks.cpp"
