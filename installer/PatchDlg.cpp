/*
 * The patch dialog.
 *
 * "Patch GPS" writes the storage manager's PNPUnloadDelay.  "Patch for
 * battery/serial issue" is shown only when the ROM carries ROM_BUILD_TAG and
 * installs the new battery and serial drivers from "\My Documents" into
 * "\Windows".  After at least one fix the user is told to reset and the device
 * is restarted, so that the value and the drivers take effect at boot.
 *
 * The drivers are installed so that a failure never leaves the device with a
 * truncated or missing driver, or with one new driver beside an old one: both
 * sources are checked first, both are copied to temporary files beside their
 * destinations, and only then are the destinations replaced, the old files
 * being kept until both replacements have succeeded.  Any failure undoes what
 * was done, names the file, and skips the reset.
 */
#include "PatchDlg.h"

#include <ceseam/platform.h>

#ifndef QUILLON_ROM_BUILD_TAG
#error "QUILLON_ROM_BUILD_TAG (8 ASCII characters) is set by the build"
#endif

#define QUILLON_WIDE2(s) L##s
#define QUILLON_WIDE(s) QUILLON_WIDE2(s)

const WCHAR ROM_BUILD_TAG[9] = QUILLON_WIDE(QUILLON_ROM_BUILD_TAG);
CESEAM_STATIC_ASSERT(sizeof(QUILLON_WIDE(QUILLON_ROM_BUILD_TAG)) == 9 * sizeof(WCHAR),
                     rom_build_tag_has_8_characters);

/* The first MiB of ROM in the kernel's uncached static mapping. */
#define ROM_WINDOW_BASE 0xA0000000UL
#define ROM_WINDOW_SIZE 0x00100000UL
#define ROM_TAG_STRIDE 8
#define ROM_TAG_LENGTH 8

#define PNP_UNLOAD_DELAY_MS 1500

/* The driver files, in the order they are installed. */
#define DRIVER_FILE_COUNT 2
#define MAX_DEVICE_PATH 64

static const WCHAR *const kDriverSource[DRIVER_FILE_COUNT] = {
    L"\\My Documents\\voltmon.ex_",
    L"\\My Documents\\uartdrv.ex_",
};
static const WCHAR *const kDriverTarget[DRIVER_FILE_COUNT] = {
    L"\\Windows\\voltmon.dll",
    L"\\Windows\\uartdrv.dll",
};

int FindRomTag(const WCHAR *pTag)
{
    volatile int found = 0;

    /* One guard around the whole scan: a fault anywhere ends the search
     * without a match, and the scan itself pays nothing per byte. */
    GUARD_TRY
        const signed char *rom = CESEAM_STATIC_PTR(const signed char *, ROM_WINDOW_BASE);
        int first = (int)(USHORT)pTag[0];
        int hit = 0;
        DWORD offset;
        for (offset = 0; offset < ROM_WINDOW_SIZE && !hit; offset += ROM_TAG_STRIDE) {
            /* A byte is taken as signed, a character as unsigned 16 bits, so
             * a byte of 0x80 or more never matches. */
            if ((int)rom[offset] != first)
                continue;
            int i = 1;
            while (i < ROM_TAG_LENGTH && (int)rom[offset + i] == (int)(USHORT)pTag[i])
                ++i;
            hit = (i == ROM_TAG_LENGTH);
        }
        found = hit;
    GUARD_EXCEPT
        found = 0;
    GUARD_END

    return found;
}

/* ---- small string helpers (no C library on this side of the seam) -------- */

/* Appends src to the NUL-terminated text in buffer, truncating at capacity. */
static void AppendText(WCHAR *buffer, DWORD capacity, const WCHAR *src)
{
    DWORD length = 0;
    while (length + 1 < capacity && buffer[length] != 0)
        ++length;
    while (length + 1 < capacity && *src != 0)
        buffer[length++] = *src++;
    buffer[length] = 0;
}

static void JoinText(WCHAR *buffer, DWORD capacity, const WCHAR *first, const WCHAR *second)
{
    buffer[0] = 0;
    AppendText(buffer, capacity, first);
    AppendText(buffer, capacity, second);
}

/* ---- the two fixes ------------------------------------------------------- */

static BOOL WriteUnloadDelay()
{
    HKEY hKey = NULL;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"System\\StorageManager", 0, KEY_ALL_ACCESS, &hKey) !=
        ERROR_SUCCESS)
        return FALSE;

    DWORD value = PNP_UNLOAD_DELAY_MS;
    if (RegSetValueExW(hKey, L"PNPUnloadDelay", 0, REG_DWORD, (const BYTE *)&value,
                       sizeof(value)) != ERROR_SUCCESS) {
        RegCloseKey(hKey);
        return FALSE;
    }
    RegCloseKey(hKey);
    return TRUE;
}

static BOOL IsReadable(const WCHAR *path)
{
    HANDLE hFile = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE)
        return FALSE;
    CloseHandle(hFile);
    return TRUE;
}

static BOOL Exists(const WCHAR *path)
{
    return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

/* Installs both driver files or neither.  On failure *ppFailed names the file
 * that could not be read or written and *pbWriting tells which. */
static BOOL InstallDriverFiles(const WCHAR **ppFailed, BOOL *pbWriting)
{
    WCHAR temp[DRIVER_FILE_COUNT][MAX_DEVICE_PATH];
    WCHAR saved[DRIVER_FILE_COUNT][MAX_DEVICE_PATH];
    BOOL hadOld[DRIVER_FILE_COUNT];
    int i;

    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        JoinText(temp[i], MAX_DEVICE_PATH, kDriverTarget[i], L".new");
        JoinText(saved[i], MAX_DEVICE_PATH, kDriverTarget[i], L".old");
        hadOld[i] = FALSE;
    }

    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        if (!IsReadable(kDriverSource[i])) {
            *ppFailed = kDriverSource[i];
            *pbWriting = FALSE;
            return FALSE;
        }
    }

    /* Whole copies first, beside their destinations. */
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        if (!CopyFileW(kDriverSource[i], temp[i], FALSE)) {
            int j;
            for (j = 0; j <= i; ++j)
                DeleteFileW(temp[j]);
            *ppFailed = kDriverTarget[i];
            *pbWriting = TRUE;
            return FALSE;
        }
    }

    /* Then the swap; the old files stay until both new ones are in place. */
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        BOOL ok = TRUE;
        hadOld[i] = Exists(kDriverTarget[i]);
        if (hadOld[i]) {
            DeleteFileW(saved[i]); /* a leftover of an interrupted run */
            ok = MoveFileW(kDriverTarget[i], saved[i]);
        }
        if (ok && !MoveFileW(temp[i], kDriverTarget[i])) {
            ok = FALSE;
            if (hadOld[i])
                MoveFileW(saved[i], kDriverTarget[i]);
        }
        if (!ok) {
            int j;
            for (j = 0; j < i; ++j) {
                DeleteFileW(kDriverTarget[j]);
                if (hadOld[j])
                    MoveFileW(saved[j], kDriverTarget[j]);
            }
            for (j = i; j < DRIVER_FILE_COUNT; ++j)
                DeleteFileW(temp[j]);
            *ppFailed = kDriverTarget[i];
            *pbWriting = TRUE;
            return FALSE;
        }
    }

    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        if (hadOld[i])
            DeleteFileW(saved[i]);
    }
    return TRUE;
}

/* ---- the dialog ---------------------------------------------------------- */

BEGIN_MESSAGE_MAP(CPatchDlg, CDialog)
    ON_BN_CLICKED(IDC_APPLY, OnApply)
END_MESSAGE_MAP()

CPatchDlg::CPatchDlg(CWnd *pParent) : CDialog(CPatchDlg::IDD, pParent)
{
    m_hIcon = LoadIconW(AfxFindResourceHandle(MAKEINTRESOURCE(IDR_MAINFRAME), RT_GROUP_ICON),
                        MAKEINTRESOURCE(IDR_MAINFRAME));
}

void CPatchDlg::DoDataExchange(CDataExchange *pDX)
{
    /* The check boxes are read from the controls when they are needed. */
    (void)pDX;
}

BOOL CPatchDlg::OnInitDialog()
{
    CDialog::OnInitDialog();

    SendMessage(WM_SETICON, ICON_BIG, (LPARAM)m_hIcon);
    SendMessage(WM_SETICON, ICON_SMALL, (LPARAM)m_hIcon);
    CenterWindow(GetDesktopWindow());

    /* The driver fix only applies to ROMs with the build tag. */
    CWnd *pBattery = GetDlgItem(IDC_PATCH_BATTERY_SERIAL);
    if (FindRomTag(ROM_BUILD_TAG) == 1)
        pBattery->ShowWindow(SW_SHOW);
    else
        pBattery->ShowWindow(SW_HIDE);

    /* TRUE: the focus goes to the first tab stop. */
    return TRUE;
}

void CPatchDlg::OnApply()
{
    CWnd *pGps = GetDlgItem(IDC_PATCH_GPS);
    CWnd *pBattery = GetDlgItem(IDC_PATCH_BATTERY_SERIAL);
    BOOL bRegistryDone = FALSE;

    if (pGps->SendMessage(BM_GETCHECK, 0, 0) == BST_CHECKED) {
        if (!WriteUnloadDelay()) {
            MessageBox(L"RegOpenkeyEx Fail", L"Error", MB_OK);
            return;
        }
        bRegistryDone = TRUE;
    }

    if (pBattery->SendMessage(BM_GETCHECK, 0, 0) == BST_CHECKED) {
        const WCHAR *pFailed = NULL;
        BOOL bWriting = FALSE;
        if (!InstallDriverFiles(&pFailed, &bWriting)) {
            WCHAR text[2 * MAX_DEVICE_PATH];
            JoinText(text, sizeof(text) / sizeof(text[0]),
                     bWriting ? L"Cannot write " : L"Cannot read ", pFailed);
            MessageBox(text, L"Error", MB_OK);
            return;
        }
    } else if (!bRegistryDone) {
        return;
    }

    MessageBox(L"Reset Now", L"Message", MB_OK);

    DWORD bytesReturned = 0;
    KernelIoControl(IOCTL_HAL_REBOOT, NULL, 0, NULL, 0, &bytesReturned);
}
