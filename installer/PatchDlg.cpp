/*
 * The patch dialog.
 *
 * "Patch GPS" writes the storage manager's PNPUnloadDelay.  "Patch for
 * battery/serial issue" is shown only when the ROM carries ROM_BUILD_TAG and
 * installs the new battery and serial drivers from "\My Documents" into
 * "\Windows".  After at least one fix the user is told to reset and the device
 * is restarted, so that the value and the drivers take effect at boot.
 *
 * The drivers are replaced in place by CopyFileW, the one call that writes a
 * destination: on these devices the drivers in "\Windows" usually come with
 * the ROM, and a ROM file can be shadowed by a copy but never renamed or
 * deleted.  A failure the program meets never leaves a truncated or missing
 * driver, or one new driver beside an old one (a power cut is the one thing
 * it cannot answer: see step 3):
 *  1. before anything is written, both sources must be readable files and each
 *     destination a file or absent; a destination is a RAM file, a ROM file
 *     (no copy of it in RAM yet) or absent;
 *  2. each RAM destination is copied to a backup ("X.dll.bak", a name the
 *     device manager never loads) and the backup checked byte for byte, so a
 *     backup left by an interrupted run is never taken for the current state;
 *     a ROM or absent destination needs none, and a stale backup of it goes;
 *  3. the two drivers are copied one right after the other, and only then
 *     checked byte for byte against their sources: the copies are the only
 *     file work between them, so a power cut leaves one new driver beside an
 *     old one only if it falls exactly between the two copies (running the
 *     program again then completes the install);
 *  4. on any failure each destination written so far is put back as it was
 *     when this run began: a RAM file copied from its backup and checked, an
 *     absent one deleted again, and a ROM file shown again by deleting the RAM
 *     copy that shadows it, which needs no room in the store;
 *  5. the backups are removed after success and after a complete restore.
 * A restore that fails is said plainly, with no reset; the backups are kept,
 * and running the program again finishes the job.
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

#define PNP_UNLOAD_DELAY_MS 1500

/* The object store's mark of a file that comes with the ROM. */
#ifndef FILE_ATTRIBUTE_INROM
#define FILE_ATTRIBUTE_INROM 0x00000040UL
#endif

/* The driver files, in the order they are installed. */
#define DRIVER_FILE_COUNT 2
#define MESSAGE_LENGTH 512
#define COMPARE_CHUNK 256

static const WCHAR *const kDriverSource[DRIVER_FILE_COUNT] = {
    L"\\My Documents\\voltmon.ex_",
    L"\\My Documents\\uartdrv.ex_",
};
static const WCHAR *const kDriverTarget[DRIVER_FILE_COUNT] = {
    L"\\Windows\\voltmon.dll",
    L"\\Windows\\uartdrv.dll",
};
static const WCHAR *const kDriverBackup[DRIVER_FILE_COUNT] = {
    L"\\Windows\\voltmon.dll.bak",
    L"\\Windows\\uartdrv.dll.bak",
};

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

/* ---- installing the drivers -------------------------------------------- */

/* What went wrong in an install: the file that could not be read or written,
 * and the destinations that could not be put back, if any. */
struct InstallFailure {
    const WCHAR *pFile;
    BOOL bReading;
    BOOL bUnrestored[DRIVER_FILE_COUNT];
};

static BOOL Fail(InstallFailure *pFailure, const WCHAR *pFile, BOOL bReading)
{
    pFailure->pFile = pFile;
    pFailure->bReading = bReading;
    return FALSE;
}

static HANDLE OpenForReading(const WCHAR *path)
{
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

/* The size of an open file; FALSE when it cannot be told. */
static BOOL SizeOf(HANDLE hFile, DWORD *pSize)
{
    DWORD high = 0;
    DWORD low = GetFileSize(hFile, &high);
    if (low == 0xFFFFFFFFUL && GetLastError() != ERROR_SUCCESS)
        return FALSE;
    if (high != 0)
        return FALSE; /* no driver is anywhere near 4 GiB */
    *pSize = low;
    return TRUE;
}

/* TRUE when the whole file can be read. */
static BOOL ReadsThrough(const WCHAR *path)
{
    BYTE chunk[COMPARE_CHUNK];
    HANDLE hFile = OpenForReading(path);
    DWORD size = 0;
    BOOL ok;
    if (hFile == INVALID_HANDLE_VALUE)
        return FALSE;
    ok = SizeOf(hFile, &size);
    while (ok && size > 0) {
        DWORD got = 0;
        DWORD want = size < COMPARE_CHUNK ? size : COMPARE_CHUNK;
        ok = ReadFile(hFile, chunk, want, &got, NULL) && got == want;
        size -= want;
    }
    CloseHandle(hFile);
    return ok;
}

/* TRUE when both files can be read and hold the same bytes. */
static BOOL SameBytes(const WCHAR *pFirst, const WCHAR *pSecond)
{
    BYTE first[COMPARE_CHUNK];
    BYTE second[COMPARE_CHUNK];
    DWORD firstSize = 0;
    DWORD secondSize = 0;
    BOOL same = FALSE;
    HANDLE hFirst = OpenForReading(pFirst);
    HANDLE hSecond = INVALID_HANDLE_VALUE;
    if (hFirst != INVALID_HANDLE_VALUE)
        hSecond = OpenForReading(pSecond);
    if (hSecond != INVALID_HANDLE_VALUE && SizeOf(hFirst, &firstSize) &&
        SizeOf(hSecond, &secondSize) && firstSize == secondSize) {
        DWORD left = firstSize;
        same = TRUE;
        while (same && left > 0) {
            DWORD want = left < COMPARE_CHUNK ? left : COMPARE_CHUNK;
            DWORD gotFirst = 0;
            DWORD gotSecond = 0;
            DWORD i;
            same = ReadFile(hFirst, first, want, &gotFirst, NULL) && gotFirst == want &&
                   ReadFile(hSecond, second, want, &gotSecond, NULL) && gotSecond == want;
            for (i = 0; same && i < want; ++i)
                same = first[i] == second[i];
            left -= want;
        }
    }
    if (hSecond != INVALID_HANDLE_VALUE)
        CloseHandle(hSecond);
    if (hFirst != INVALID_HANDLE_VALUE)
        CloseHandle(hFirst);
    return same;
}

/* Copies and checks that the target holds exactly the source's bytes. */
static BOOL CopyChecked(const WCHAR *pSource, const WCHAR *pTarget)
{
    return CopyFileW(pSource, pTarget, FALSE) && SameBytes(pSource, pTarget);
}

/* Deletes a file that may be absent: TRUE when it is gone afterwards. */
static BOOL Remove(const WCHAR *path)
{
    if (DeleteFileW(path))
        return TRUE;
    return GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES &&
           GetLastError() == ERROR_FILE_NOT_FOUND;
}

/* Removes a backup whose work is done.  A file that is left over harms
 * nothing (the next run replaces it), so one failure is tried again and a
 * second one is let be. */
static void RemoveBackup(const WCHAR *path)
{
    if (!Remove(path))
        Remove(path);
}

/* What a destination was when the install began. */
enum DestinationState {
    DESTINATION_ABSENT,
    DESTINATION_RAM, /* a file in the RAM store: it gets a backup */
    DESTINATION_ROM  /* the ROM's own file, not shadowed */
};

/* TRUE when the file the device sees at path is the ROM's own. */
static BOOL ShowsRomFile(const WCHAR *path)
{
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_INROM) != 0 &&
           (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

/* Shows a ROM file again: its RAM copy, if there is one, is deleted. */
static BOOL UnshadowRomFile(const WCHAR *path)
{
    if (ShowsRomFile(path))
        return TRUE;
    DeleteFileW(path);
    return ShowsRomFile(path);
}

/* Puts back destinations 0..last as they were before the install; FALSE
 * when one could not be, with each such destination marked. */
static BOOL Restore(int last, const DestinationState *pWas, InstallFailure *pFailure)
{
    BOOL complete = TRUE;
    int i;
    for (i = last; i >= 0; --i) {
        BOOL ok;
        switch (pWas[i]) {
        case DESTINATION_RAM:
            /* A destination that still holds its backup's bytes was never
             * written (a read-only file, a full store): it needs no copy. */
            ok = SameBytes(kDriverBackup[i], kDriverTarget[i]) ||
                 CopyChecked(kDriverBackup[i], kDriverTarget[i]);
            break;
        case DESTINATION_ROM:
            ok = UnshadowRomFile(kDriverTarget[i]);
            break;
        default:
            ok = Remove(kDriverTarget[i]);
            break;
        }
        if (!ok) {
            complete = FALSE;
            pFailure->bUnrestored[i] = TRUE;
        }
    }
    if (!complete)
        return FALSE; /* the backups are the old drivers' only copies now */
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        if (pWas[i] == DESTINATION_RAM)
            RemoveBackup(kDriverBackup[i]);
    }
    return TRUE;
}

/* Installs both driver files or neither; on failure says what failed. */
static BOOL InstallDriverFiles(InstallFailure *pFailure)
{
    DestinationState was[DRIVER_FILE_COUNT];
    int i;

    pFailure->pFile = NULL;
    pFailure->bReading = FALSE;
    for (i = 0; i < DRIVER_FILE_COUNT; ++i)
        pFailure->bUnrestored[i] = FALSE;

    /* 1. Checks; nothing is written yet. */
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        DWORD attributes = GetFileAttributesW(kDriverSource[i]);
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) ||
            !ReadsThrough(kDriverSource[i]))
            return Fail(pFailure, kDriverSource[i], TRUE);
    }
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        DWORD attributes = GetFileAttributesW(kDriverTarget[i]);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            if (GetLastError() != ERROR_FILE_NOT_FOUND)
                return Fail(pFailure, kDriverTarget[i], FALSE);
            was[i] = DESTINATION_ABSENT;
        } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            return Fail(pFailure, kDriverTarget[i], FALSE);
        } else {
            was[i] = (attributes & FILE_ATTRIBUTE_INROM) ? DESTINATION_ROM : DESTINATION_RAM;
        }
    }

    /* 2. Backups of the RAM files there now; a stale backup is replaced, or
     *    removed where none is made. */
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        BOOL ok = was[i] == DESTINATION_RAM ? CopyChecked(kDriverTarget[i], kDriverBackup[i])
                                            : Remove(kDriverBackup[i]);
        if (!ok) {
            int j;
            for (j = 0; j <= i; ++j) {
                if (was[j] == DESTINATION_RAM)
                    RemoveBackup(kDriverBackup[j]);
            }
            return Fail(pFailure, kDriverBackup[i], FALSE);
        }
    }

    /* 3. The drivers: the two copies back to back, then the checks. */
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        if (!CopyFileW(kDriverSource[i], kDriverTarget[i], FALSE)) {
            /* 4. A failed copy may have written part of its destination too. */
            Fail(pFailure, kDriverTarget[i], FALSE);
            Restore(i, was, pFailure);
            return FALSE;
        }
    }
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        if (!SameBytes(kDriverSource[i], kDriverTarget[i])) {
            Fail(pFailure, kDriverTarget[i], FALSE);
            Restore(DRIVER_FILE_COUNT - 1, was, pFailure);
            return FALSE;
        }
    }

    /* 5. Done: the backups go. */
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        if (was[i] == DESTINATION_RAM)
            RemoveBackup(kDriverBackup[i]);
    }
    return TRUE;
}

/* The error message of a failed install. */
static void DescribeFailure(WCHAR *text, DWORD capacity, const InstallFailure *pFailure,
                            BOOL bRegistryDone)
{
    int i;
    JoinText(text, capacity, pFailure->bReading ? L"Cannot read " : L"Cannot write ",
             pFailure->pFile);
    for (i = 0; i < DRIVER_FILE_COUNT; ++i) {
        if (!pFailure->bUnrestored[i])
            continue;
        AppendText(text, capacity, L"\n\n");
        AppendText(text, capacity, kDriverTarget[i]);
        AppendText(text, capacity,
                   L" could not be put back: the device may not start that driver. "
                   L"Run this program again before you reset the device.");
    }
    if (bRegistryDone)
        AppendText(text, capacity,
                   L"\n\nThe GPS patch is applied and takes effect at the next reset.");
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
        InstallFailure failure;
        if (!InstallDriverFiles(&failure)) {
            WCHAR text[MESSAGE_LENGTH];
            DescribeFailure(text, sizeof(text) / sizeof(text[0]), &failure, bRegistryDone);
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
