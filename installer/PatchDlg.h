/*
 * The patch dialog: a storage-manager registry fix and, on ROMs that carry
 * the build tag, new battery and serial driver files.
 */
#ifndef QUILLON_PATCHDLG_H
#define QUILLON_PATCHDLG_H

#include <ceseam/afxwin.h>

#include "resource.h"
#include "romtag.h"

/* The ROM build tag that marks devices needing the driver fix: 8 characters
 * and a terminating NUL. */
extern const WCHAR ROM_BUILD_TAG[9];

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
