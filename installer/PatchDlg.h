/*
 * The patch dialog: a storage-manager registry fix and, on ROMs that carry
 * the build tag, new battery and serial driver files.
 */
#ifndef QUILLON_PATCHDLG_H
#define QUILLON_PATCHDLG_H

#include <ceseam/afxwin.h>

#include "resource.h"

/* The ROM build tag that marks devices needing the driver fix: 8 characters
 * and a terminating NUL. */
extern const WCHAR ROM_BUILD_TAG[9];

/* 1 when the 8 characters of pTag stand as single-byte ASCII at an 8-byte
 * aligned offset of the first MiB of ROM; 0 otherwise, and 0 when the ROM
 * cannot be read. */
int FindRomTag(const WCHAR *pTag);

class CPatchDlg : public CDialog {
public:
    explicit CPatchDlg(CWnd *pParent = NULL);

    enum { IDD = IDD_PATCH_DIALOG };

protected:
    HICON m_hIcon;

    virtual void DoDataExchange(CDataExchange *pDX);
    virtual BOOL OnInitDialog();

    void OnApply();

    DECLARE_MESSAGE_MAP()
};

#endif /* QUILLON_PATCHDLG_H */
