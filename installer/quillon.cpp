/*
 * The application object and its one instance.  The framework's entry point
 * constructs theApp with the program's other statics and then calls
 * InitInstance, which runs the dialog modally and returns FALSE so that the
 * program ends with the dialog instead of entering a message loop.
 */
#include "quillon.h"

#include "PatchDlg.h"

BEGIN_MESSAGE_MAP(CPatchApp, CWinApp)
END_MESSAGE_MAP()

CPatchApp::CPatchApp() : CWinApp(NULL)
{
}

CPatchApp theApp;

BOOL CPatchApp::InitInstance()
{
    CPatchDlg dlg;
    m_pMainWnd = &dlg;
    /* However the dialog ended, there is nothing more to do. */
    dlg.DoModal();
    return FALSE;
}
