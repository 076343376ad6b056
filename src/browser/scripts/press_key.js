(function(){var t=document.activeElement||document.body;if(!t)return null;
var K=__KEYS__,CH=__KEY__,OP=__OP__;
var init={key:CH,code:__CODE__,keyCode:__KEYCODE__,which:__KEYCODE__,bubbles:true,cancelable:true,composed:true,
altKey:__ALT__,ctrlKey:__CTRL__,metaKey:__META__,shiftKey:__SHIFT__};
var go;try{go=t.dispatchEvent(new KeyboardEvent('keydown',init));}catch(e){go=false;}
var edited=false;
if(OP!=='none'&&go){
if(t.isContentEditable){try{
if(OP==='insert'){var sel=window.getSelection();
if(sel&&sel.rangeCount>0){var rg=sel.getRangeAt(0);rg.deleteContents();var n=document.createTextNode(CH);rg.insertNode(n);
var c=document.createRange();c.setStartAfter(n);c.collapse(true);sel.removeAllRanges();sel.addRange(c);edited=true;}
else{t.textContent=(t.textContent||'')+CH;edited=true;}}
else{edited=!!document.execCommand(OP==='backspace'?'delete':'forwardDelete');}}catch(e){}}
else if('value' in t){var cur=t.value==null?'':String(t.value);var a=cur.length,b=cur.length,known=false;
if(typeof t.selectionStart==='number'&&typeof t.selectionEnd==='number'){a=t.selectionStart;b=t.selectionEnd;known=true;}
var nv=cur,caret=a;
if(OP==='insert'){nv=cur.slice(0,a)+CH+cur.slice(b);caret=a+CH.length;}
else if(b>a){nv=cur.slice(0,a)+cur.slice(b);caret=a;}
else if(OP==='backspace'){if(a>0){nv=cur.slice(0,a-1)+cur.slice(a);caret=a-1;}}
else if(OP==='delete'){if(a<cur.length){nv=cur.slice(0,a)+cur.slice(a+1);caret=a;}}
if(nv!==cur){var proto=t instanceof HTMLTextAreaElement?HTMLTextAreaElement.prototype:HTMLInputElement.prototype;
var d=Object.getOwnPropertyDescriptor(proto,'value');if(d&&d.set){d.set.call(t,nv);}else{t.value=nv;}edited=true;
if(known){try{t.setSelectionRange(caret,caret);}catch(e){}}}}}
if(edited){try{t.dispatchEvent(new Event('input',{bubbles:true,composed:true}));}catch(e){}}
try{t.dispatchEvent(new KeyboardEvent('keyup',init));}catch(e){}
var ans={};ans[K.KeyAnswer.tag]=t.tagName?String(t.tagName).toLowerCase():'';ans[K.KeyAnswer.edited]=edited;return ans;})()
