/* Stand-in for the application framework's afxwin.h: the classes and the
 * global function the installer uses, each with the members it calls, as the
 * framework's reference documents them (every page below names afxwin.h):
 *  - "CCmdTarget Class",  https://learn.microsoft.com/en-us/cpp/mfc/reference/ccmdtarget-class
 *  - "CWnd Class" (m_hWnd, GetDlgItem, ShowWindow, CenterWindow, MessageBox,
 *    SendMessage, GetDesktopWindow, DoDataExchange),
 *    https://learn.microsoft.com/en-us/cpp/mfc/reference/cwnd-class
 *  - "CDialog Class" (the template-id constructor, DoModal, OnInitDialog,
 *    OnOK, OnCancel), https://learn.microsoft.com/en-us/cpp/mfc/reference/cdialog-class
 *  - "CWinThread Class" (m_pMainWnd),
 *    https://learn.microsoft.com/en-us/cpp/mfc/reference/cwinthread-class
 *  - "CWinApp Class" (the constructor's application name, InitInstance),
 *    https://learn.microsoft.com/en-us/cpp/mfc/reference/cwinapp-class
 *  - "CDataExchange Class",
 *    https://learn.microsoft.com/en-us/cpp/mfc/reference/cdataexchange-class
 *  - "Message Maps" (DECLARE_MESSAGE_MAP, BEGIN_MESSAGE_MAP, END_MESSAGE_MAP)
 *    and ON_BN_CLICKED, https://learn.microsoft.com/en-us/cpp/mfc/reference/message-map-macros-mfc
 *  - "AfxFindResourceHandle",
 *    https://learn.microsoft.com/en-us/previous-versions/visualstudio/visual-studio-2008/zf0f9ezz(v=vs.90)
 * The documentation fixes what the macros declare, not how; the expansion
 * below is this stand-in's own (a static table and a virtual accessor). */
#ifndef STANDIN_AFXWIN_H
#define STANDIN_AFXWIN_H

#include <windows.h>

/* The framework's own conventions for its global functions (AFXAPI) and
 * static members (PASCAL) follow the platform's: on x86 it has no __stdcall
 * (see windef.h), so both are __cdecl. */
#define AFXAPI __cdecl
#define PASCAL __cdecl

class CWnd;
class CCmdTarget;

typedef void (CCmdTarget::*AFX_PMSG)(void);

struct AFX_MSGMAP_ENTRY {
    UINT nMessage;
    UINT nCode;
    UINT nID;
    UINT nLastID;
    UINT_PTR nSig;
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP *(PASCAL *pfnGetBaseMap)();
    const AFX_MSGMAP_ENTRY *lpEntries;
};

#define WM_COMMAND 0x0111
#define BN_CLICKED 0

#define DECLARE_MESSAGE_MAP()                             \
protected:                                                \
    static const AFX_MSGMAP *PASCAL GetThisMessageMap();  \
    virtual const AFX_MSGMAP *GetMessageMap() const;

#define BEGIN_MESSAGE_MAP(theClass, baseClass)                                        \
    const AFX_MSGMAP *theClass::GetMessageMap() const { return GetThisMessageMap(); } \
    const AFX_MSGMAP *PASCAL theClass::GetThisMessageMap()                            \
    {                                                                                 \
        typedef theClass ThisClass;                                                   \
        typedef baseClass TheBaseClass;                                               \
        static const AFX_MSGMAP_ENTRY entries[] = {

#define ON_BN_CLICKED(id, memberFxn) \
    {WM_COMMAND, (UINT)BN_CLICKED, (UINT)(id), (UINT)(id), 1, static_cast<AFX_PMSG>(&ThisClass::memberFxn)},

#define END_MESSAGE_MAP()                                                          \
    {0, 0, 0, 0, 0, (AFX_PMSG)0}                                                   \
    }                                                                              \
    ;                                                                              \
    static const AFX_MSGMAP messageMap = {&TheBaseClass::GetThisMessageMap, &entries[0]}; \
    (void)sizeof(ThisClass *);                                                     \
    return &messageMap;                                                            \
    }

class CCmdTarget {
public:
    CCmdTarget();
    virtual ~CCmdTarget();
    DECLARE_MESSAGE_MAP()
};

class CDataExchange {
public:
    BOOL m_bSaveAndValidate;
    CWnd *m_pDlgWnd;
};

class CWnd : public CCmdTarget {
public:
    CWnd();
    virtual ~CWnd();

    HWND m_hWnd;

    CWnd *GetDlgItem(int nID) const;
    BOOL ShowWindow(int nCmdShow);
    void CenterWindow(CWnd *pAlternateOwner = NULL);
    int MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption = NULL, UINT nType = MB_OK);
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    static CWnd *PASCAL GetDesktopWindow();

protected:
    virtual void DoDataExchange(CDataExchange *pDX);
    DECLARE_MESSAGE_MAP()
};

class CDialog : public CWnd {
public:
    explicit CDialog(UINT nIDTemplate, CWnd *pParentWnd = NULL);
    virtual ~CDialog();

    virtual INT_PTR DoModal();
    virtual BOOL OnInitDialog();

protected:
    virtual void OnOK();
    virtual void OnCancel();
    DECLARE_MESSAGE_MAP()
};

class CWinThread : public CCmdTarget {
public:
    CWinThread();
    virtual ~CWinThread();

    CWnd *m_pMainWnd;

    virtual BOOL InitInstance();
};

class CWinApp : public CWinThread {
public:
    explicit CWinApp(LPCTSTR lpszAppName = NULL);
    virtual ~CWinApp();

    virtual BOOL InitInstance();
    DECLARE_MESSAGE_MAP()
};

HINSTANCE AFXAPI AfxFindResourceHandle(LPCTSTR lpszName, LPCTSTR lpszType);

#endif
