/*
 * Checks Autostart, which switches the program's log-on start on or off and emits changed(isOn,
 * success) for each switch. Without a unit, the cases read the desktop entry that Autostart writes
 * under the config folder, and init clears that folder before each case so no entry carries over.
 * FakeSystemctl puts a scripted systemctl first on PATH for as long as it lives. It keeps the unit
 * state in a file and logs every invocation, so a case can set the unit's answer and read back
 * what Autostart asked. Fakes must be destroyed in reverse order of creation, because each one
 * restores the PATH it found.
 */
#include "modules/autostart/autostart.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

// The log-on start entry: the service manager's user unit where one is installed, else an XDG autostart
// desktop entry in the user's config folder.
class TestAutostart : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void onTwiceLeavesOneEqualEntry();
    void offWithoutEntryChangesNothing();
    void entryIsValidAndQuotesThePath_data();
    void entryIsValidAndQuotesThePath();
    void unwritableFolderReportsFailure();
    void storedChoiceIsRegisteredAtStart_data();
    void storedChoiceIsRegisteredAtStart();
    void userUnitReplacesTheDesktopEntry();
    void userUnitThatCannotBeEnabledReportsFailure();

private:
    // The autostart subfolder of QStandardPaths' generic config location, which is
    // ~/.config/autostart on Linux by default; entry() is the fixed file name Autostart is
    // expected to write there.
    static QString folder()
    {
        return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
    }
    static QString entry() { return folder() + QStringLiteral("/Kestrelon.desktop"); }
    // Returns an empty array when the entry cannot be opened, so a missing file compares unequal
    // to any written entry instead of failing here.
    static QByteArray entryText()
    {
        QFile file(entry());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Switches and returns the changed(isOn, success) arguments.
    static QVariantList switchTo(Autostart &autostart, bool isOn)
    {
        // The spy must exist before setAutostart, because changed is checked right after the call
        // returns. Exactly one emission yields its arguments, for example {true, true} for a
        // successful switch on. No emission, or several, yields an empty list, which fails every
        // QCOMPARE against a two-element list.
        QSignalSpy changed(&autostart, &Autostart::changed);
        autostart.setAutostart(isOn);
        return changed.count() == 1 ? changed.takeFirst() : QVariantList();
    }
};

namespace {

// A stand-in for the service manager's control program: it keeps the unit's state in a file beside it and
// records every call. "missing" as the state answers as for a unit that is not installed.
class FakeSystemctl
{
public:
    // Builds the fake in a fresh temporary folder in this order: the script, the state file
    // holding the given state, a 'fail' marker when enableFails is set, then PATH with the folder
    // prepended.
    explicit FakeSystemctl(const QByteArray &state, bool enableFails = false)
    {
        const QString script = m_dir.filePath(QStringLiteral("systemctl"));
        QFile file(script);
        if (!file.open(QIODevice::WriteOnly))
            return;
        // $1 is --user, as in the recorded '--user enable kestrelon.service', so $2 is the verb
        // and $3 the unit. is-enabled prints the state and, through the test's exit status, exits
        // 0 only for 'enabled'; 'missing' prints an error and exits 1. enable fails while the
        // 'fail' marker exists and leaves the state unchanged; otherwise enable and disable
        // rewrite it.
        file.write(
            "#!/bin/sh\n"
            "here=$(dirname \"$0\")\n"
            "echo \"$*\" >> \"$here/calls\"\n"
            "state=$(cat \"$here/state\")\n"
            "case \"$2\" in\n"
            "is-enabled) if [ \"$state\" = missing ]; then echo \"Failed to get unit file state for $3\"; exit 1; fi\n"
            "  echo \"$state\"; [ \"$state\" = enabled ] ;;\n"
            "enable) if [ -e \"$here/fail\" ]; then echo \"Failed to enable unit\"; exit 1; fi\n"
            "  echo enabled > \"$here/state\" ;;\n"
            "disable) echo disabled > \"$here/state\" ;;\n"
            "esac\n");
        file.close();
        // QFile writes the script without the execute bit; ExeOwner lets it run when systemctl is
        // looked up on PATH.
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        write(QStringLiteral("state"), state + '\n');
        if (enableFails)
            write(QStringLiteral("fail"), {});
        // The old PATH is kept for the destructor. Prepending makes this folder's systemctl shadow
        // any installed one and any fake created earlier.
        m_path = qgetenv("PATH");
        qputenv("PATH", m_dir.path().toUtf8() + ':' + m_path);
    }
    // Restores the PATH seen at construction. With two fakes alive, the later one must be
    // destroyed first, which C++ scope order ensures for locals.
    ~FakeSystemctl() { qputenv("PATH", m_path); }

    // One line per invocation; SkipEmptyParts drops the empty piece after the final newline. The
    // list is empty when no call was made and the file does not exist.
    QStringList calls() const { return read(QStringLiteral("calls")).split('\n', Qt::SkipEmptyParts); }
    // trimmed drops the newline the script writes after the state.
    QString state() const { return read(QStringLiteral("state")).trimmed(); }

private:
    void write(const QString &name, const QByteArray &content)
    {
        QFile file(m_dir.filePath(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(content);
    }
    QString read(const QString &name) const
    {
        QFile file(m_dir.filePath(name));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Holds the script, state, marker and call log; QTemporaryDir deletes the folder together with
    // the fake.
    QTemporaryDir m_dir;
    QByteArray m_path;
};

} // namespace

void TestAutostart::init()
{
    // Each case starts without an entry, and with a folder or file where the folder belongs removed.
    QDir(folder()).removeRecursively();
    // QDir::removeRecursively leaves a plain file at this path untouched, such as the blocker from
    // unwritableFolderReportsFailure, so that file is removed separately.
    QFile::remove(folder());
}

// A second switch on still reports success but must rewrite nothing: the bytes stay equal and no
// second or hidden file appears beside the entry. The Exec value is quoted even for a path without
// spaces.
void TestAutostart::onTwiceLeavesOneEqualEntry()
{
    Autostart autostart(QStringLiteral("/opt/kestrelon/bin/kestrelon"));
    QCOMPARE(switchTo(autostart, true), (QVariantList{true, true}));
    const QByteArray first = entryText();
    QVERIFY(first.contains("\nExec=\"/opt/kestrelon/bin/kestrelon\"\n"));
    QCOMPARE(switchTo(autostart, true), (QVariantList{true, true}));
    QCOMPARE(entryText(), first);
    QCOMPARE(QDir(folder()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("Kestrelon.desktop")});

    // Switching off deletes the file and reports changed(false, true).
    QCOMPARE(switchTo(autostart, false), (QVariantList{false, true}));
    QVERIFY(!QFile::exists(entry()));
}

void TestAutostart::offWithoutEntryChangesNothing()
{
    Autostart autostart(QStringLiteral("/usr/bin/kestrelon"));
    // Switching off with nothing to remove still succeeds. QFileInfo::exists shows that neither a
    // folder nor a file was created at the folder path.
    QCOMPARE(switchTo(autostart, false), (QVariantList{false, true}));
    QVERIFY(!QFileInfo::exists(folder()));
}

void TestAutostart::entryIsValidAndQuotesThePath_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("exec");

    QTest::newRow("plain") << "/usr/bin/kestrelon" << QByteArray(R"(Exec="/usr/bin/kestrelon")");
    QTest::newRow("spaces") << "/home/a b/My Apps/kestrelon" << QByteArray(R"(Exec="/home/a b/My Apps/kestrelon")");
    // Inside quotes ", `, $ and \ need a backslash, which the desktop-entry string writes twice; % is doubled.
    QTest::newRow("specials") << R"(/tmp/50% "x" $HOME `y` \z/kestrelon)"
                              << QByteArray(R"(Exec="/tmp/50%% \\"x\\" \\$HOME \\`y\\` \\\\z/kestrelon")");
}

void TestAutostart::entryIsValidAndQuotesThePath()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, exec);
    Autostart autostart(program);
    QCOMPARE(switchTo(autostart, true), (QVariantList{true, true}));
    // Whole lines are compared, so extra text after the quoted value fails; the entry's text is
    // the failure message.
    QVERIFY2(entryText().split('\n').contains(exec), entryText().constData());

    // desktop-file-validate must be on PATH. If it cannot start, waitForFinished returns false and
    // the case fails with that message.
    QProcess validate;
    validate.setProcessChannelMode(QProcess::MergedChannels);
    validate.start(QStringLiteral("desktop-file-validate"), {entry()});
    QVERIFY2(validate.waitForFinished(10000), "desktop-file-validate did not run");
    const QByteArray output = validate.readAll();
    // Channels are merged, so warnings printed with exit code 0 still fail the case through the
    // empty-output check.
    QCOMPARE(validate.exitCode(), 0);
    QVERIFY2(output.trimmed().isEmpty(), output.constData());
}

void TestAutostart::unwritableFolderReportsFailure()
{
    // A file where the folder belongs: nothing can be written below it, whoever runs the test.
    QVERIFY(QDir().mkpath(QFileInfo(folder()).absolutePath()));
    QFile blocker(folder());
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    Autostart autostart(QStringLiteral("/usr/bin/kestrelon"));
    // Reports the requested state with a failed write: changed(true, false).
    QCOMPARE(switchTo(autostart, true), (QVariantList{true, false}));
    // Autostart must not delete or replace the blocking file to make room for the folder.
    QVERIFY(QFileInfo(folder()).isFile());
}

// 'writes' tells whether keepRegistered must emit changed. An entry for another program path is
// rewritten; one for the current path is left alone.
void TestAutostart::storedChoiceIsRegisteredAtStart_data()
{
    QTest::addColumn<bool>("storedOn");
    QTest::addColumn<QString>("entryFor");
    QTest::addColumn<bool>("writes");
    QTest::newRow("on, no entry") << true << QString() << true;
    QTest::newRow("on, entry for another program file") << true << QStringLiteral("/old/place/kestrelon") << true;
    QTest::newRow("on, entry in place") << true << QStringLiteral("/opt/kestrelon/bin/kestrelon") << false;
    QTest::newRow("off, no entry") << false << QString() << false;
}

void TestAutostart::storedChoiceIsRegisteredAtStart()
{
    QFETCH(bool, storedOn);
    QFETCH(QString, entryFor);
    QFETCH(bool, writes);
    // An Autostart for the earlier path writes the entry first, as a previous install would have.
    if (!entryFor.isEmpty()) {
        Autostart earlier(entryFor);
        QCOMPARE(switchTo(earlier, true), (QVariantList{true, true}));
    }
    Autostart autostart(QStringLiteral("/opt/kestrelon/bin/kestrelon"));
    QSignalSpy changed(&autostart, &Autostart::changed);
    // Only a write emits: a stored 'off' with no entry, or an entry already in place, gives no
    // signal.
    autostart.keepRegistered(storedOn);
    QCOMPARE(changed.count(), writes ? 1 : 0);
    if (writes)
        QCOMPARE(changed.first(), (QVariantList{true, true}));
    // The current path's Exec line is present exactly when the choice is on. In the stale row this
    // proves the entry was rewritten rather than kept.
    QCOMPARE(entryText().contains("\nExec=\"/opt/kestrelon/bin/kestrelon\"\n"), storedOn);
}

void TestAutostart::userUnitReplacesTheDesktopEntry()
{
    // An entry from before the package brought its unit: the unit takes over, the entry goes.
    Autostart autostart(QStringLiteral("/usr/bin/kestrelon"));
    QCOMPARE(switchTo(autostart, true), (QVariantList{true, true}));
    QVERIFY(QFile::exists(entry()));

    // The fake appears only after the entry was written, so the first switch used the desktop
    // entry. Now is-enabled answers 'disabled', which means the unit exists.
    FakeSystemctl systemctl("disabled");
    QSignalSpy changed(&autostart, &Autostart::changed);
    // A stored 'on' with the unit present enables the unit through systemctl, removes the old
    // entry and emits once.
    autostart.keepRegistered(true);
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first(), (QVariantList{true, true}));
    QCOMPARE(systemctl.state(), QStringLiteral("enabled"));
    QVERIFY(systemctl.calls().contains(QStringLiteral("--user enable kestrelon.service")));
    QVERIFY(!QFile::exists(entry()));

    // In place now: nothing more to do at the next start.
    changed.clear();
    // is-enabled now answers 'enabled', so no signal follows.
    autostart.keepRegistered(true);
    QCOMPARE(changed.count(), 0);

    // Switching off disables the unit and writes no desktop entry in its place.
    QCOMPARE(switchTo(autostart, false), (QVariantList{false, true}));
    QCOMPARE(systemctl.state(), QStringLiteral("disabled"));
    QVERIFY(!QFile::exists(entry()));
}

void TestAutostart::userUnitThatCannotBeEnabledReportsFailure()
{
    // The unit exists but enable exits 1. The failure must be reported, and no desktop entry may
    // be written as a fallback.
    FakeSystemctl systemctl("disabled", true);
    Autostart autostart(QStringLiteral("/usr/bin/kestrelon"));
    QCOMPARE(switchTo(autostart, true), (QVariantList{true, false}));
    QCOMPARE(systemctl.state(), QStringLiteral("disabled"));
    QVERIFY(!QFile::exists(entry()));

    // Without the unit the desktop entry serves, as before.
    FakeSystemctl noUnit("missing");
    QCOMPARE(switchTo(autostart, true), (QVariantList{true, true}));
    QVERIFY(QFile::exists(entry()));
}

// Runs the cases under a QCoreApplication without a GUI; the moc include supplies the meta-object
// code for the Q_OBJECT class declared in this file.
QTEST_GUILESS_MAIN(TestAutostart)
#include "tst_autostart.moc"
