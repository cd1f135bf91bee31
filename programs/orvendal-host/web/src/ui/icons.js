// The line icons the pages use, and only those, so the bundle carries no others.
export {
  ArrowLeft, Check, CircleCheck, Copy, Eye, EyeOff, KeyRound, LifeBuoy, LogIn, LogOut, Minus, Monitor,
  Pause, Play, RefreshCw, Settings, Shield, TriangleAlert, UserPlus,
} from 'lucide-preact';
