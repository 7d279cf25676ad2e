/*
 * The installer's application object: runs the patch dialog once and ends.
 */
#ifndef QUILLON_QUILLON_H
#define QUILLON_QUILLON_H

#include <ceseam/afxwin.h>

class CPatchApp : public CWinApp {
public:
    CPatchApp();

    virtual BOOL InitInstance();

    DECLARE_MESSAGE_MAP()
};

extern CPatchApp theApp;

#endif /* QUILLON_QUILLON_H */
