# Finding programs on the PATH.

# An absolute name when it is a regular executable file; for a plain name
# the first regular executable file of that name in the PATH's directories;
# else empty.
proc Shell_internal_which {program} {
    if {[string first / $program] >= 0} {
        if {[file pathtype $program] eq "absolute" &&
            [file isfile $program] && [file executable $program]} {
            return $program
        }
        return ""
    }
    if {![info exists ::env(PATH)]} {
        return ""
    }
    foreach dir [split $::env(PATH) :] {
        if {$dir eq ""} {
            continue
        }
        set candidate [file join $dir $program]
        if {[file isfile $candidate] && [file executable $candidate]} {
            return $candidate
        }
    }
    return ""
}

# 1 when the program is NOT found, 0 when it is.
proc Shell_DoesBinaryExist {program} {
    if {[Shell_internal_which $program] eq ""} {
        return 1
    }
    return 0
}

# The program's name once it is found, asking the user where it is until
# then; empty when the user cancels.
proc Shell_DoesBinaryExist_Prompt {program} {
    set first $program
    set current $program
    while {[Shell_DoesBinaryExist $current]} {
        set current [ShellAsk $first $current]
        if {$current eq ""} {
            return ""
        }
    }
    return $current
}

proc ShellAsk {first current} {
    set w .shell
    catch {destroy $w}
    toplevel $w
    wm title $w "Program Finder"
    set ::ShellLocation $current
    set ::ShellChoice ""
    message $w.msg -aspect 500 -justify left -text "The wizard is unable to find\
        the \"$first\" program on your machine. Please specify the full path\
        (the directory followed by the program name) to this program."
    frame $w.loc
    label $w.loc.l -text "Location:" -underline 0
    entry $w.loc.e -textvariable ::ShellLocation -width 40
    button $w.loc.b -text "Browse ..." -underline 0 -command [list ShellBrowse $w]
    pack $w.loc.l -side left
    pack $w.loc.e -side left -fill x -expand 1
    pack $w.loc.b -side left -padx 4
    frame $w.btn
    button $w.btn.cancel -text "Cancel" -underline 0 -command {set ::ShellChoice cancel}
    button $w.btn.ok -text "Ok" -underline 0 -default active -command {set ::ShellChoice ok}
    pack $w.btn.ok $w.btn.cancel -side right -padx 4 -pady 4
    pack $w.msg -side top -fill x -padx 4 -pady 4
    pack $w.loc -side top -fill x -padx 4
    pack $w.btn -side bottom -fill x
    bind $w <Alt-l> [list focus $w.loc.e]
    bind $w <Alt-b> [list $w.loc.b invoke]
    bind $w <Alt-c> [list $w.btn.cancel invoke]
    bind $w <Alt-o> [list $w.btn.ok invoke]
    bind $w <Return> [list $w.btn.ok invoke]
    bind $w <Destroy> {if {"%W" eq ".shell" && $::ShellChoice eq ""} {set ::ShellChoice cancel}}
    vwait ::ShellChoice
    catch {destroy $w}
    if {$::ShellChoice eq "ok"} {
        return $::ShellLocation
    }
    return ""
}

proc ShellBrowse {w} {
    set name [tk_getOpenFile -parent $w -title "Program Chooser"]
    if {$name ne ""} {
        set ::ShellLocation $name
        $w.loc.e icursor end
    }
}
