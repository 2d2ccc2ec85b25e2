# The guest side of the two text protocols over the message channel:
# RpcOut sends an RPCI request and waits for the host's reply; RpcIn polls
# the host for TCLO commands, runs them and sends their results back.
# Objects are Tcl commands named by the instance; their data lives in the
# arrays of the type's namespace, indexed by instance name.

# util.tcl sits beside this script: under its bare name when the scripts
# are built in, in the same directory when they are read from disk.
if {[info script] ne "" && [file dirname [info script]] ne "." &&
    [file exists [file join [file dirname [info script]] util.tcl]]} {
    source [file join [file dirname [info script]] util.tcl]
} else {
    source util.tcl
}

namespace eval ::RpcOut {
    variable NO_CHANNEL Message_Channel_p_0x00000000
    variable PROTOCOL 0x49435052
    variable channel
    array set channel {}
}

namespace eval ::RpcIn {
    variable NO_CHANNEL Message_Channel_p_0x00000000
    variable PROTOCOL 0x4f4c4354
    variable channel
    variable name
    variable delay
    variable resetProc
    variable errorProc
    variable last_result
    variable deferring
    variable todo_list
    variable builtins
    variable pending
    array set channel {}
    array set name {}
    array set delay {}
    array set resetProc {}
    array set errorProc {}
    array set last_result {}
    array set deferring {}
    array set todo_list {}
    array set builtins {}
    array set pending {}
    # The application's TCLO procedures: the only words besides the
    # built-in ones that a host command may start with.
    variable tcloProcs {}
}

# --- RPCI -----------------------------------------------------------------

proc RpcOut {instance} {
    set ::RpcOut::channel($instance) $::RpcOut::NO_CHANNEL
    interp alias {} $instance {} ::RpcOut::Dispatch $instance
    return $instance
}

proc ::RpcOut::Dispatch {instance method args} {
    switch -exact -- $method {
        start { return [Start $instance {*}$args] }
        send  { return [Send $instance {*}$args] }
        stop  { return [Stop $instance {*}$args] }
    }
    error "$instance: Unknown method $method"
}

proc ::RpcOut::Start {instance} {
    variable channel
    variable NO_CHANNEL
    variable PROTOCOL
    set handle [Message_Open $PROTOCOL]
    if {$handle eq $NO_CHANNEL} {
        error "$instance start: Unable to open the channel"
    }
    set channel($instance) $handle
    return
}

proc ::RpcOut::Send {instance request} {
    variable channel
    debug "Sending rpc: '$request'"
    if {![Message_Send $channel($instance) request]} {
        error "$instance send: Unable to send the RPC"
    }
    set reply ""
    if {![Message_Receive $channel($instance) reply]} {
        error "$instance send: Unable to receive the result of the RPC"
    }
    if {$reply eq ""} {
        error "$instance send: Protocol error. No reply available after a request"
    }
    debug "Received rpc result: '$reply'"
    set head [string range $reply 0 1]
    if {$head eq "0 "} {
        error [string range $reply 2 end]
    }
    if {$head ne "1 "} {
        error "$instance send: Protocol error. \"1\" reply expected"
    }
    return [string range $reply 2 end]
}

proc ::RpcOut::Stop {instance} {
    variable channel
    variable NO_CHANNEL
    if {![Message_Close $channel($instance)]} {
        return 0
    }
    set channel($instance) $NO_CHANNEL
    return 1
}

# --- TCLO -----------------------------------------------------------------

proc RpcIn {instance appName pollDelay onReset onError} {
    set ::RpcIn::channel($instance) $::RpcIn::NO_CHANNEL
    set ::RpcIn::name($instance) $appName
    set ::RpcIn::delay($instance) $pollDelay
    set ::RpcIn::resetProc($instance) $onReset
    set ::RpcIn::errorProc($instance) $onError
    set ::RpcIn::last_result($instance) ""
    set ::RpcIn::deferring($instance) 0
    set ::RpcIn::todo_list($instance) {}
    set ::RpcIn::pending($instance) ""
    interp alias {} $instance {} ::RpcIn::Dispatch $instance
    return $instance
}

proc ::RpcIn::Dispatch {instance method args} {
    switch -exact -- $method {
        start { return [Start $instance {*}$args] }
        stop  { return [Stop $instance {*}$args] }
    }
    error "$instance: Unknown method $method"
}

proc ::RpcIn::Start {instance} {
    variable channel
    variable NO_CHANNEL
    variable PROTOCOL
    set handle [Message_Open $PROTOCOL]
    if {$handle eq $NO_CHANNEL} {
        error "$instance start: Unable to open the channel"
    }
    set channel($instance) $handle
    set ::RpcIn::todo_list($instance) {}
    set ::RpcIn::last_result($instance) ""
    set ::RpcIn::deferring($instance) 0
    set ::RpcIn::builtins($instance) [list reset ::RpcIn::Reset todo ::RpcIn::Todo]
    Schedule $instance 0
    return
}

# One event of the loop is pending at any time: scheduling replaces it.
proc ::RpcIn::Schedule {instance ms {script {}}} {
    Cancel $instance
    if {$script eq ""} {
        set script [list ::RpcIn::Pass $instance]
    }
    set ::RpcIn::pending($instance) [after $ms $script]
}

proc ::RpcIn::Cancel {instance} {
    variable pending
    if {[info exists pending($instance)] && $pending($instance) ne ""} {
        after cancel $pending($instance)
        set pending($instance) ""
    }
}

proc ::RpcIn::Stop {instance} {
    variable channel
    variable NO_CHANNEL
    Cancel $instance
    set handle $channel($instance)
    set channel($instance) $NO_CHANNEL
    return [Message_Close $handle]
}

# One pass of the loop: send the last result (empty ones tell the host the
# application runs), take the host's next command and run it.
proc ::RpcIn::Pass {instance} {
    variable channel
    variable last_result
    variable deferring
    variable delay
    set ::RpcIn::pending($instance) ""
    set out $last_result($instance)
    if {[catch {Message_Send $channel($instance) out} ok] || !$ok} {
        Failed $instance "$instance: Unable to send"
        return
    }
    set text ""
    if {[catch {Message_Receive $channel($instance) text} ok] || !$ok} {
        Failed $instance "$instance: Unable to receive"
        return
    }
    if {$text eq ""} {
        set last_result($instance) ""
        Schedule $instance $delay($instance)
        return
    }
    if {[catch {Execute $instance $text} result]} {
        set last_result($instance) "ERROR $result"
    } else {
        set last_result($instance) "OK $result"
    }
    debug "Received TCLO for '$text': '$result'"
    if {!$deferring($instance)} {
        Schedule $instance 0
    }
}

# Runs one host command. The text is only ever taken apart as a list and
# looked up in the table of known commands; it is never evaluated.
proc ::RpcIn::Execute {instance text} {
    variable builtins
    variable tcloProcs
    set words [split_command $text]
    set word [lindex $words 0]
    set rest [lrange $words 1 end]
    set handlers $builtins($instance)
    if {[dict exists $handlers $word]} {
        return [[dict get $handlers $word] $instance {*}$rest]
    }
    if {$word ne "" && [lsearch -exact $tcloProcs $word] >= 0} {
        return [uplevel #0 [list $word {*}$rest]]
    }
    error "Unknown Command"
}

proc ::RpcIn::split_command {text} {
    if {[catch {lrange $text 0 end} words]} {
        error "Unknown Command"
    }
    return $words
}

# A reset while one is deferred (a "reset" among the queued to-do commands)
# is that same reset: the host gets one answer, the loop one next pass.
proc ::RpcIn::Reset {instance} {
    if {$::RpcIn::deferring($instance)} {
        return
    }
    set ::RpcIn::deferring($instance) 1
    Schedule $instance idle [list ::RpcIn::DeferredReset $instance]
    return
}

proc ::RpcIn::Todo {instance command} {
    lappend ::RpcIn::todo_list($instance) $command
    return $::RpcIn::todo_list($instance)
}

# The reset proper, once the application is idle: the queued commands in
# arrival order (a failing one does not stop the others), the application's
# reset procedure, and the answer the host waits for.
proc ::RpcIn::DeferredReset {instance} {
    variable todo_list
    set ::RpcIn::pending($instance) ""
    set queued $todo_list($instance)
    set todo_list($instance) {}
    foreach command $queued {
        if {[catch {Execute $instance $command} result]} {
            debug "To-do command '$command' failed: '$result'"
        }
    }
    if {[catch {uplevel #0 [list $::RpcIn::resetProc($instance) $instance]} result]} {
        debug "Reset procedure failed: '$result'"
    }
    set ::RpcIn::last_result($instance) "OK ATR $::RpcIn::name($instance)"
    set ::RpcIn::deferring($instance) 0
    Schedule $instance 0
}

proc ::RpcIn::Failed {instance status} {
    catch {Stop $instance}
    uplevel #0 [list $::RpcIn::errorProc($instance) $instance $status]
}
