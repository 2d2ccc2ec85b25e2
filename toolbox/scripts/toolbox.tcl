# The toolbox's user interface: the main window with its Devices, Scripts,
# Options and Shrink panels, and the loops that keep the guest in step with
# the host (TCLO commands, GUI options, pointer and clipboard).

set GUEST_APP_NAME toolbox-ui

# The other scripts sit beside this one: under their bare names when the
# scripts are built into the executable, in this script's directory when
# they are read from disk. A start-up script named without a directory is
# the built-in one (or one in the working directory): the others are then
# taken by their bare names, never looked for on disk first.
if {[info script] ne "" && [file dirname [info script]] ne "."} {
    set tbScriptDir [file dirname [info script]]
} else {
    set tbScriptDir ""
}
proc Toolbox_Path {name} {
    global tbScriptDir
    if {$tbScriptDir ne "" && [file exists [file join $tbScriptDir $name]]} {
        return [file join $tbScriptDir $name]
    }
    return $name
}

option add *font "-*-helvetica-medium-r-*-*-12-120-*-*-*-*-iso8859-*"
option add *Button.font "-*-helvetica-medium-r-*-*-10-100-*-*-*-*-iso8859-*"
option add *selectBorderWidth 0
option add *Radiobutton.selectColor grey
option add *Checkbutton.selectColor grey
option add *Radiobutton.highlightBackground [. cget -background]
option add *Checkbutton.highlightBackground [. cget -background]
option add *Canvas.highlightBackground [. cget -background]
set tk_strictMotif 1

foreach script {lib/util.tcl lib/tabs.tcl lib/dialog.tcl lib/help.tcl
                lib/htmlButton.tcl lib/shell.tcl lib/progress_bar.tcl
                helpText.tcl wiper.tcl util.tcl} {
    source [Toolbox_Path $script]
}
unset script

# One instance per display: the running copy holds the display's claim.
# (Tk's registry of application names cannot tell: the start-up removed
# send, which takes this interpreter off it.)
if {![ClaimDisplay]} {
    puts stderr "Pellor Tools for FreeBSD is already running"
    exit
}

set cmdLine(iconify) 0
set cmdLine(minimize) 0
foreach arg $argv {
    switch -exact -- $arg {
        --iconify { incr cmdLine(iconify) }
        --minimize { incr cmdLine(minimize) }
        default {
            # A refused argument is a failed start, not a clean one.
            puts stderr "usage: $argv0 \[--iconify\] \[--minimize\]"
            exit 1
        }
    }
}
catch {unset arg}

source [Toolbox_Path rpcTcl.tcl]

# --- Host communication ---------------------------------------------------

set optionWords {autorelease autograb autoscroll autohide autoraise copypaste synctime}

proc communication {} {
    global comDB GUEST_APP_NAME
    set comDB(out) [RpcOut comDB(out)]
    set comDB(out.supported) 0
    set comDB(out.started) 0
    set comDB(out.errMsg) ""
    if {![catch {$comDB(out) start}]} {
        set comDB(out.started) 1
        if {[$comDB(out) stop]} {
            set comDB(out.started) 0
        }
        set comDB(out.supported) 1
        bind . <Destroy> {+
            if {"%W" eq "." && $comDB(out.started)} {
                catch {$comDB(out) stop}
            }
        }
    }

    set ::RpcIn::tcloProcs {Set_Option Capabilities_Register}
    set comDB(in) [RpcIn comDB(in) $GUEST_APP_NAME 1000 \
                       communication_in_reset communication_in_error]
    set comDB(in.started) 0
    if {![catch {$comDB(in) start}]} {
        set comDB(in.started) 1
        bind . <Destroy> {+
            if {"%W" eq "." && $comDB(in.started)} {
                if {![catch {$comDB(in) stop} status] && $status} {
                    set comDB(in.started) 0
                }
            }
        }
    } else {
        warn "TCLO communication protocol not supported by Pellor, or too many\
              communication channels open. Falling back to the old communication\
              scheme"
    }
    old_communication
}

# One request on a channel of its own (the host closes idle channels).
proc rpci {request} {
    global comDB
    if {$comDB(out.started)} {
        error "The RpcOut object is still in use !!!"
    }
    $comDB(out) start
    set comDB(out.started) 1
    if {[catch {$comDB(out) send $request} result]} {
        set comDB(out.errMsg) $result
        set result error
    }
    if {[$comDB(out) stop]} {
        set comDB(out.started) 0
    }
    return $result
}

proc log {text} {
    global comDB GUEST_APP_NAME
    if {!$comDB(out.supported)} {
        return
    }
    return [rpci "log FreeBSD $GUEST_APP_NAME: $text"]
}

proc getUnifiedLoopCap {} {
    global comDB GUEST_APP_NAME
    if {!$comDB(out.supported)} {
        return 0
    }
    if {[rpci "ork.capability.unified_loop $GUEST_APP_NAME"] eq "error"} {
        return 0
    }
    return 1
}

proc communication_in_reset {name} {
    log "Version: [about]\n"
    debug "-------------------"
    after 0 resetSent
}

proc communication_in_error {name status} {
    global comDB
    puts stderr "communication_in_error($name $status) called"
    set comDB(in.started) 0
}

proc resetSent {} {
    startStopOldUpdateOptionsLoop
}

proc startStopOldUpdateOptionsLoop {} {
    global unifiedLoopCap optionLoopRunning lastGuiStateBits optionLoopId
    set unifiedLoopCap [getUnifiedLoopCap]
    if {!$optionLoopRunning && !$unifiedLoopCap} {
        debug "Starting the old option loop"
        set lastGuiStateBits ""
        oldUpdateOptionsLoop
        set optionLoopRunning 1
    } elseif {$optionLoopRunning && $unifiedLoopCap} {
        debug "Stopping the old option loop"
        catch {after cancel $optionLoopId}
        set optionLoopRunning 0
    }
}

proc oldUpdateOptionsLoop {} {
    global lastGuiStateBits optionLoopId optionWords
    set bits [getGUIState]
    if {$bits ne $lastGuiStateBits} {
        debug "Got new options from pellor (old loop):"
        set lastGuiStateBits $bits
        foreach word $optionWords {
            split_state $word
        }
    } else {
        debug "Got unchanged options from pellor (old loop)"
    }
    set optionLoopId [after 1000 oldUpdateOptionsLoop]
}

proc split_state {word} {
    global optionValues lastGuiStateBits
    set optionValues($word) [expr {[lsearch -exact $lastGuiStateBits $word] >= 0}]
    debug "   got '$word' -> '$optionValues($word)'"
}

proc ApplyOption {word} {
    global unifiedLoopCap optionValues lastOptionValues optionWords
    if {$unifiedLoopCap == 1} {
        set old 0
        if {[info exists lastOptionValues($word)]} {
            set old $lastOptionValues($word)
        }
        set result [rpci "ork.set_option $word $old $optionValues($word)"]
        if {$result eq "error"} {
            warn "The option '$word' could not be set because its value is\n          out of sync with Pellor's value"
            set optionValues($word) $old
        }
        return
    }
    debug "Sent new options to pellor (old loop):"
    set on {}
    foreach w $optionWords {
        if {[info exists optionValues($w)]} {
            debug "   sent '$w' -> '$optionValues($w)'"
            if {$optionValues($w) == 1} {
                lappend on $w
            }
        }
    }
    setGUIState $on
}

proc Set_Option {name value} {
    global optionValues lastOptionValues optionWords
    if {[lsearch -exact $optionWords $name] < 0} {
        return [log "Attempt to set invalid option '$name'\n"]
    }
    if {$value ne "0" && $value ne "1"} {
        return [log "Attempt to set option '$name' to invalid value '$value'\n"]
    }
    set optionValues($name) $value
    set lastOptionValues($name) $value
    return $value
}

proc Capabilities_Register {} {
    error "Not implemented"
}

# --- Pointer and clipboard ------------------------------------------------

proc old_communication {} {
    if {[catch PointerAndClipboard err]} {
        warn $err
    }
}

proc PointerAndClipboard {} {
    global last_isGrabbed
    lassign [getCursorPos] x y
    set grabbed [expr {$x != -100}]
    if {$grabbed} {
        if {$last_isGrabbed eq "0"} {
            PointerHasBeenGrabbed $x $y
        }
        PointerIsGrabbed $x $y
    } else {
        if {$last_isGrabbed eq "1"} {
            PointerHasBeenReleased
        }
        PointerIsReleased
    }
    set last_isGrabbed $grabbed
    after 250 PointerAndClipboard
}

proc PointerHasBeenGrabbed {x y} {
    global optionValues selectionBuffer selectionWanted selectionGetCount
    debug "Grab"
    SetXPointerPos $x $y
    if {[info exists optionValues(copypaste)] && $optionValues(copypaste) == 1 &&
        [catch orkHasSelection]} {
        set selectionBuffer " "
        selection own -selection PRIMARY .
        set selectionWanted 1
        set selectionGetCount 0
    }
}

proc PointerIsGrabbed {x y} {
    global selectionBuffer selectionWanted selectionGetCount
    lassign [GetXPointerPos] gx gy
    if {$gx != $x || $gy != $y} {
        setCursorPos $gx $gy
    }
    if {$selectionWanted == 1} {
        if {$selectionGetCount < 3} {
            incr selectionGetCount
        } elseif {[catch getSelection text]} {
            incr selectionGetCount
            if {$selectionGetCount >= 6} {
                set selectionWanted 0
            }
        } else {
            set selectionBuffer $text
            set selectionWanted 0
            selection own -selection PRIMARY .
        }
    }
}

proc PointerHasBeenReleased {} {
    global unifiedLoopCap optionValues selectionWanted
    debug "Ungrab"
    if {$unifiedLoopCap == 0 && [info exists optionValues(autohide)] &&
        $optionValues(autohide) == 1} {
        SetXPointerPos 10000 10000
    }
    if {[info exists optionValues(copypaste)] && $optionValues(copypaste) == 1} {
        if {[catch {selection get -selection PRIMARY -type STRING} text]} {
            setSelection
        } else {
            setSelection $text
        }
        set selectionWanted 0
    }
}

proc PointerIsReleased {} {
}

proc selectionRetriever {offset maxCount} {
    global selectionBuffer
    return [string range $selectionBuffer $offset [expr {$offset + $maxCount - 1}]]
}

# --- Main window ----------------------------------------------------------

proc myAbout {} {
    global aboutEntry
    .menubar.help entryconfigure $aboutEntry -state disabled
    catch {destroy .about}
    toplevel .about
    wm title .about "About Pellor Tools for FreeBSD"
    frame .about.f
    label .about.f.text -justify left -wraplength 400 -text "Product: Pellor Tools for FreeBSD\nBuild: [about]\n\n[GetCopyrightString]\n\n[GetPatentString]\n\n[GetTrademarkString]"
    button .about.f.ok -text OK -default active -command {destroy .about}
    pack .about.f.text -side top -padx 10 -pady 10
    pack .about.f.ok -side bottom -pady 5
    pack .about.f
    bind .about.f <Destroy> [list .menubar.help entryconfigure $aboutEntry -state normal]
    bind .about <Return> {.about.f.ok invoke}
}

proc EnableDevice {id} {
    global deviceStates deviceNames setDeviceStateResult
    setDeviceState $id $deviceStates($id)
    if {$setDeviceStateResult == 0} {
        DialogWin .deviceError "Removable Device Error" \
            "Couldn't connect to device $deviceNames($id). It is probably attached to another virtual machine." \
            "" 0 OK
        set deviceStates($id) [expr {$deviceStates($id) ? 0 : 1}]
    }
}

proc PeriodicallyUpdateDeviceState {} {
    global deviceStates deviceNames
    if {![catch getDeviceList devices]} {
        foreach device $devices {
            lassign $device name id connected
            if {[info exists deviceNames($id)]} {
                set deviceStates($id) [expr {$connected == 1 ? 1 : 0}]
            }
        }
    }
    after 2000 PeriodicallyUpdateDeviceState
}

proc ScriptEditAllowed {} {
    global comDB
    if {!$comDB(out.supported)} {
        return error
    }
    return [rpci ork.capability.edit_scripts]
}

proc UseDefaultScript {script frame} {
    global db
    if {$db($script.useDefault)} {
        pack forget $frame.f$script
    } else {
        pack $frame.f$script -after $frame.c$script -fill x -padx 20
    }
}

# A path that exec can never read as a redirection or a pipe, nor the
# program as an option.
proc ExecSafePath {path} {
    if {[string index $path 0] ne "/"} {
        return ./$path
    }
    return $path
}

proc ScriptRun {command} {
    if {[catch {exec {*}$command} err]} {
        DialogWin .error "Tools Scripts Error" $err error 0 OK
    }
}

proc ScriptBrowse {script} {
    global db
    set name [tk_getOpenFile -initialdir /etc/pellor-tools \
                  -initialfile [file tail $db($script.name)]]
    if {$name ne ""} {
        set db($script.name) $name
    }
}

proc ScriptEdit {script} {
    global db
    ScriptRun [list xterm -e vi [ExecSafePath $db($script.name)]]
}

proc ScriptTest {script} {
    global db
    if {[file exists $db($script.name)]} {
        ScriptRun [list [ExecSafePath $db($script.name)]]
    }
}

proc ScriptApply {} {
    global db
    foreach script {poweron poweroff resume suspend} {
        if {$db($script.useDefault)} {
            setDictEntry $script-script $db($script.defaultName)
        } else {
            setDictEntry $script-script $db($script.name)
        }
    }
    writeDictEntry
}

proc add_option {word} {
    global w options optionValues lastOptionValues menuEntries
    set optionValues($word) 0
    set lastOptionValues($word) 0
    checkbutton $w.$word -text $options($word) -anchor w -justify left \
        -wraplength 300 -onvalue 1 -offvalue 0 -variable optionValues($word) \
        -command [list ApplyOption $word]
    pack $w.$word -side top -fill x
    .m add checkbutton -label $options($word) -onvalue 1 -offvalue 0 \
        -variable optionValues($word) -command [list ApplyOption $word]
    incr menuEntries
}

proc minimize {} {
    global minEntry winSize
    .m entryconfigure $minEntry -label "Maximize window" -command maximize
    pack forget .t
    . configure -menu ""
    pack .icon
    set winSize min
}

proc maximize {} {
    global minEntry winSize
    .m entryconfigure $minEntry -label "Minimize window" -command minimize
    pack forget .icon
    . configure -menu .menubar
    pack .t -fill both -expand 1 -padx 5 -pady 5
    set winSize max
    update idletasks
}

proc help {{panel ""}} {
    global help
    if {$panel eq ""} {
        set panel [.t getActiveByName]
    }
    if {[info exists help($panel.text)]} {
        set text $help($panel.text)
    } else {
        set text "No Help available for this topic."
    }
    set links {}
    if {[info exists help($panel.urls)]} {
        set links $help($panel.urls)
    }
    helpWindow .help "Pellor Tools for FreeBSD" $text $links
}

# --- Start-up ---------------------------------------------------------------

set last_isGrabbed unset
set selectionWanted 0
set selectionGetCount 0
set unifiedLoopCap 0
set optionValues(autohide) 0
set selectionBuffer ""
set optionLoopRunning 0
communication

wm title . "Pellor Tools for FreeBSD"

menu .menubar -tearoff 0
.menubar add cascade -label File -menu .menubar.file
.menubar add cascade -label View -menu .menubar.view
.menubar add cascade -label Help -menu .menubar.help
menu .menubar.file -tearoff 0
.menubar.file add command -label Exit -command exit
menu .menubar.view -tearoff 0
.menubar.view add command -label "Minimize window" -command minimize
menu .menubar.help -tearoff 0
.menubar.help add command -label "About..." -command myAbout
set aboutEntry 0
.menubar.help add separator
.menubar.help add command -label "General Help..." -command {help General}
.menubar.help add command -label "Devices Help..." -command {help Devices}
.menubar.help add command -label "Options Help..." -command {help Options}
.menubar.help add command -label "Shrink Help..." -command {help Shrink}
.menubar.help add separator
.menubar.help add command -label "Pellor online..." \
    -command [list helpOpenURL $pellorURL(web)]

tabs .t -width 350 -height 375

menu .m -tearoff 0
.m add command -label "Pellor Tools for FreeBSD - [about]" -state disabled
.m add separator
set menuEntries 2
bind . <Button-3> {tk_popup .m %X %Y}

# Devices.
set w [.t add Devices]
label $w.label -text "Select a device to connect it to the virtual machine."
pack $w.label -side top -anchor w
foreach device [lreverse [getDeviceList]] {
    # The name field is a list of the one name, inside the blanks of the
    # list format ("{ { name } id flag }").
    lassign $device field id connected
    set name [lindex $field 0]
    set deviceNames($id) $name
    checkbutton $w.device$id -text $name -anchor w -onvalue 1 -offvalue 0 \
        -variable deviceStates($id) -command [list EnableDevice $id]
    pack $w.device$id -side top -fill x
    .m add checkbutton -label $name -onvalue 1 -offvalue 0 \
        -variable deviceStates($id) -command [list EnableDevice $id]
    incr menuEntries
    set deviceStates($id) [expr {$connected == 1 ? 1 : 0}]
}
catch {unset device field name id connected}
PeriodicallyUpdateDeviceState

# Scripts.
set editscripts [ScriptEditAllowed]
if {$editscripts eq "1" || $editscripts eq "error"} {
    set w [.t add Scripts]
    .m add separator
    incr menuEntries
    if {[GetEuid] != 0} {
        label $w.label -text "This option is enabled only if you run Pellor Tools as root." \
            -wraplength 300 -justify left
        pack $w.label -side top -anchor w
    } else {
        initDictEntry
        foreach {script title} {suspend suspend resume resume poweroff "shut down"
                                poweron "power on"} {
            if {[catch {getDictEntry $script-script} db($script.name)]} {
                set db($script.name) $db($script.name)
            }
            if {[catch {getDictEntryDefault $script-script} db($script.defaultName)]} {
                set db($script.defaultName) $db($script.defaultName)
            }
            set db($script.useDefault) \
                [expr {$db($script.name) eq $db($script.defaultName) ? 1 : 0}]
            checkbutton $w.c$script -anchor w \
                -text "Use default script to $title guest operating system" \
                -variable db($script.useDefault) -onvalue 1 -offvalue 0 \
                -command [list UseDefaultScript $script $w]
            pack $w.c$script -side top -fill x
            frame $w.f$script -relief flat
            entry $w.f$script.path -relief sunken -borderwidth 2 \
                -textvariable db($script.name)
            pack $w.f$script.path -side top -fill x
            frame $w.f$script.buttons
            button $w.f$script.buttons.browse -text "Browse..." -width 10 \
                -command [list ScriptBrowse $script]
            button $w.f$script.buttons.edit -text "Edit..." -width 10 \
                -command [list ScriptEdit $script]
            button $w.f$script.buttons.test -text "Test..." -width 10 \
                -command [list ScriptTest $script]
            pack $w.f$script.buttons.browse $w.f$script.buttons.edit \
                $w.f$script.buttons.test -side left
            pack $w.f$script.buttons -side top
            UseDefaultScript $script $w
        }
        catch {unset script title}
        button $w.apply -text Apply -width 10 -command ScriptApply
        pack $w.apply -side bottom
        bind . <Destroy> {+
            if {"%W" eq "."} {
                catch ScriptApply
                catch closeDictEntry
            }
        }
    }
}

# Options.
array set options {
    autorelease "Release input focus when the mouse leaves the virtual machine"
    autograb "Capture input focus when the mouse enters the virtual machine"
    autoscroll "Scroll when mouse nears edge of the virtual machine"
    autohide "Hide cursor when the virtual machine loses input focus"
    autoraise "Bring the virtual machine to top when it gets input focus"
    copypaste "Allow copy and paste to and from the virtual machine"
    synctime "Time synchronization between the virtual machine and the host operating system"
}
set w [.t add Options]
label $w.label -text "Select an option to enable it."
pack $w.label -side top -anchor w
.m add separator
incr menuEntries
add_option synctime
set optionValues(copypaste) 0
set optionLoopRunning 0

canvas .icon -width 52p -height 52p -background white
image create photo iconimage -file [Toolbox_Path icon.gif]
.icon create image 26p 26p -image iconimage

.m add separator
incr menuEntries
set minEntry $menuEntries
.m add command -label "Minimize window" -command minimize
incr menuEntries
.m add separator
incr menuEntries
.menubar.help clone .m.help
.m add cascade -label Help -menu .m.help
incr menuEntries
.m add separator
incr menuEntries
.m add command -label Exit -command exit
incr menuEntries

bind . <Double-Button-1> {if {$winSize eq "min"} maximize}

if {$cmdLine(minimize)} {
    minimize
} else {
    maximize
}
if {$cmdLine(iconify)} {
    wm iconify .
}
wm resizable . 0 0

selection handle -selection PRIMARY -type STRING . selectionRetriever

# Shrink, last.
set w [.t add Shrink]
set wiperDB(g) $w
if {[GetEuid] != 0} {
    label $w.label -text "This option is enabled only if you run Pellor Tools as root." \
        -wraplength 300 -justify left
    pack $w.label -side top -anchor w
} elseif {$comDB(out.supported)} {
    wiper_init $w
} else {
    label $w.label -wraplength 300 -justify left -text "The shrink feature is not available,\n\neither because you are running an old version of Pellor (in which case you may consider upgrading Pellor),\n\nor because too many communication channels are open (in which case you may want to reboot your virtual machine)."
    pack $w.label -side top -anchor w
}
