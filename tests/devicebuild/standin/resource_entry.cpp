/*
 * The entry point of the image that carries the installer's compiled
 * resources for the device build check.  The check reads the image's
 * resource directory and never runs it; the installer's own entry is the
 * framework's, which this check does not link.
 */
extern "C" int ResourceImageEntry(void)
{
    return 0;
}
